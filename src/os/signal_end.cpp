// SPDX-License-Identifier: GPL-2.0-or-later
// The clock, the resident size, the prepared line and the end by the signal, for the run's
// signal handlers.

#include "os/signal_end.h"
#include "os/fd_io.h"

#include <csignal>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

namespace tagcache::os {

long long cpu_clock_ns()
{
    // The system call's own layout, two longs, whatever width libc gives time_t: a 32-bit
    // build with 64-bit time (Debian 13's armhf) has a timespec that this call fills wrongly.
    struct {
        long tv_sec, tv_nsec;
    } now{};
    syscall(SYS_clock_gettime, CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long resident_pages(int statm_fd)
{
    char text[128];
    if (statm_fd < 0 || syscall(SYS_lseek, statm_fd, 0, SEEK_SET) != 0)
        return -1;
    const long n = syscall(SYS_read, statm_fd, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    std::size_t i = 0;
    while (i < static_cast<std::size_t>(n) && text[i] != ' ')  // the total size
        ++i;
    long pages = 0;
    for (++i; i < static_cast<std::size_t>(n) && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + (text[i] - '0');
    return pages;
}

void write_prepared(std::string_view line)
{
    // Straight to the kernel: see the header.
    const auto raw_write = [](int fd, const void* data, std::size_t n) {
        return syscall(SYS_write, fd, data, n);
    };
    write_all(raw_write, STDERR_FILENO, line.data(), line.size());
}

QUELMAR_HANDLER_CODE void end_by_signal(int signal_number)
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_kill, syscall(SYS_getpid), signal_number);
    syscall(SYS_exit_group, 128 + signal_number);
    _exit(128 + signal_number);  // not reached
}

}  // namespace tagcache::os
