// SPDX-License-Identifier: GPL-2.0-or-later
// A slow device, preloaded into the program under test: the first read of one chosen file
// first waits, asleep, as a device that is slow to answer, and then keeps the CPU busy, as
// a load with work to do, so that the program's CPU-time ticks come after the wait. Set by
// the environment:
//   SLOW_DEVICE_FILE     the file's name, without its folder ("iTunesDB")
//   SLOW_DEVICE_WAIT_MS  how long the read waits, using no CPU
//   SLOW_DEVICE_BUSY_MS  how much CPU time it then spends
// Every other read goes through unchanged.

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <unistd.h>

#include "preloaded_file.h"

namespace {

using read_function = ssize_t (*)(int, void*, size_t);

long long milliseconds(const char* name)
{
    const char* text = std::getenv(name);
    return text ? std::atoll(text) : 0;
}

long long cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

extern "C" ssize_t read(int fd, void* data, size_t n)
{
    static const auto real = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    static bool done = false;
    const char* file = std::getenv("SLOW_DEVICE_FILE");
    if (!done && file && is_the_file(fd, file)) {
        done = true;
        const long long wait_ms = milliseconds("SLOW_DEVICE_WAIT_MS");
        timespec left{static_cast<time_t>(wait_ms / 1000), static_cast<long>(wait_ms % 1000 * 1'000'000)};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        const long long until = cpu_ns() + milliseconds("SLOW_DEVICE_BUSY_MS") * 1'000'000;
        while (cpu_ns() < until) {
        }
    }
    return real(fd, data, n);
}
