// SPDX-License-Identifier: GPL-2.0-or-later
// The load's guard: its prepared texts, its signal stack, its handlers, its limits and its
// timer, set up and put back (the handlers themselves: load_signals.cpp).

#include "load/load_guard.h"
#include "load/load_signals.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "common/printable.h"
#include "os/signal_end.h"

namespace program {

namespace convert = tagcache::convert;
namespace os = tagcache::os;

using namespace load_signals;

namespace {

// Room for the crash handler, which formats nothing: 64 KiB is far more than it needs.
constexpr std::size_t stack_size = std::size_t{1} << 16;

}  // namespace

load_guard::load_guard(const char* path, std::string_view line_prefix, unsigned long long cpu_us,
                       unsigned long long memory_bytes, const std::string& hint, bool quiet)
    : line_prefix_(line_prefix), warnings_(quiet)
{
    prepare_endings(path, cpu_us, memory_bytes, hint);
    allocation_failed = 0;
    record_overwritten = 0;
    if (take_signals())
        start_limits(cpu_us, memory_bytes);
}

void load_guard::prepare_endings(const char* path, unsigned long long cpu_us, unsigned long long memory_bytes,
                                 const std::string& hint)
{
    endings_.reserve(ending_count);
    const auto refused = [&](const std::string& cause, bool with_hint = true) {
        convert::failure f = convert::error_opening(path, {});
        if (with_hint && !hint.empty())
            f.causes.push_back(hint);
        f.causes.push_back(tagcache::printable(path) + ": " + cause);
        endings_.push_back(convert::printed_text(f, line_prefix_));
    };
    for (const int s : fatal_signals)
        refused(std::string("libgpod crashed while loading it (SIG") + sigabbrev_np(s) + ")");
    // Nothing the user can do about the database: the companion files' hint does not apply.
    for (const int s : fatal_signals)
        refused(std::string("internal error: quelmar's own code crashed while libgpod loaded it (SIG") +
                    sigabbrev_np(s) + ")",
                false);
    refused("loading it took more than " + std::to_string(cpu_us / 1'000'000) +
            " s of CPU time, the limit for a file of this size");
    refused("loading it needed more than " + std::to_string(memory_bytes >> 20) +
            " MiB of memory, the limit for a file of this size");
    refused(sizeof(void*) < 8 ? "it claims more memory than this 32-bit machine can address"
                              : "it claims more memory than the system would give");
    for (std::size_t i = 0; i < ending_count; ++i)
        set_ending(i, endings_[i]);
}

bool load_guard::take_signals()
{
    stack_ = std::make_unique_for_overwrite<char[]>(stack_size);
    stack_t stack{};
    stack.ss_sp = stack_.get();
    stack.ss_size = stack_size;
    stack_set_ = sigaltstack(&stack, &old_stack_) == 0;
    if (!stack_set_) {
        error_ = convert::system_failure("setting up the signal stack for the load", errno);
        return false;
    }
    for (const int s : fatal_signals)
        if (!take(s, load_crashed, SA_ONSTACK))
            return false;
    // A stop removes what the load made (remove_on_end), then says nothing was written.
    frame_.set_line(0, line_prefix_,
                    " while loading the database: nothing was written; the previous cache is unchanged");
    if (frame_.enter()) {
        error_ = convert::system_failure("setting the handlers for the load", errno);
        return false;
    }
    return true;
}

void load_guard::start_limits(unsigned long long cpu_us, unsigned long long memory_bytes)
{
    // A healthy load takes a few milliseconds of CPU per MiB; libgpod can loop forever on
    // a damaged one. CPU time, not elapsed time: a slow device that takes minutes to
    // deliver the file uses next to none.
    cpu_limit_ns = os::cpu_clock_ns() + static_cast<long long>(cpu_us * 1000);
    // What is resident, not what is reserved: libgpod reserves a string's length as the
    // file states it before it reads the bytes, and a playlist's string that is not there
    // is tolerated, so a healthy database can reserve gigabytes it never touches. A limit
    // on reservations (RLIMIT_AS, RLIMIT_DATA) would refuse it; the resident size grows
    // only as libgpod really fills memory. No limit of the process is changed, so the
    // user's own rlimits keep applying as they are. With no statm open, the time limit alone.
    resident_limit_pages =
        static_cast<long>(memory_bytes / static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    last_tick_ns = os::cpu_clock_ns();
    last_tick_pages = resident_pages();
    // libgpod's reads go on across the ticks.
    if (!take(SIGPROF, load_tick, SA_ONSTACK | SA_RESTART))
        return;
    itimerval every{};
    every.it_interval.tv_usec = tick_us;
    every.it_value.tv_usec = tick_us;
    timer_set_ = setitimer(ITIMER_PROF, &every, &old_timer_) == 0;
    if (!timer_set_)
        error_ = convert::system_failure("setting the load's CPU timer", errno);
}

bool load_guard::take(int signal_number, void (*handler)(int), int flags)
{
    if (handlers_.take(signal_number, handler, flags))
        return true;
    error_ = convert::system_failure("setting the handlers for the load", errno);
    return false;
}

void load_guard::remove_on_end(const std::string& file, const std::string& folder)
{
    frame_.remove_on_stop(0, file);
    frame_.remove_folder_on_stop(folder);
}

void load_guard::exit_unless_put_back(bool done, const char* what)
{
    if (done)
        return;
    const std::string text = convert::printed_text(
        convert::system_failure(std::string("putting back ") + what + " after the load", errno),
        line_prefix_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    _exit(1);
}

load_guard::~load_guard()
{
    // A tick raised but not yet delivered (a tracer or memory checker holds signals back for
    // a while) must not reach the handler put back below: by default it would end the
    // process.
    sigset_t tick_only, mask_before;
    sigemptyset(&tick_only);
    sigaddset(&tick_only, SIGPROF);
    bool done = sigprocmask(SIG_BLOCK, &tick_only, &mask_before) == 0;
    const itimerval off{};
    if (timer_set_)
        done = setitimer(ITIMER_PROF, &off, nullptr) == 0 && done;
    const timespec no_wait{};
    while (done && sigtimedwait(&tick_only, nullptr, &no_wait) == SIGPROF) {
    }
    done = frame_.leave() && done;
    done = handlers_.put_back() && done;
    if (timer_set_)
        done = setitimer(ITIMER_PROF, &old_timer_, nullptr) == 0 && done;
    done = sigprocmask(SIG_SETMASK, &mask_before, nullptr) == 0 && done;
    exit_unless_put_back(done, "the signal handlers and the load's CPU timer");
    if (statm_fd >= 0)
        close(statm_fd);
    statm_fd = -1;
    if (stack_set_)
        exit_unless_put_back(sigaltstack(&old_stack_, nullptr) == 0, "the signal stack");
    for (std::size_t i = 0; i < ending_count; ++i)
        set_ending(i, {});
}

}  // namespace program
