// SPDX-License-Identifier: GPL-2.0-or-later
// The owners of the load's signal state: its messages, stack, crash handlers, limits and
// timer, and the handlers themselves, which can only write a prepared text and end.

#include "program/load_guard.h"
#include "program/report.h"
#include "program/signal_end.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace program {

namespace convert = tagcache::convert;

namespace {

// Room for the crash handler, which formats nothing: 64 KiB is far more than it needs.
constexpr std::size_t stack_size = std::size_t{1} << 16;

// The prepared texts while load_messages lives: one per fatal signal, then the two limits.
enum : std::size_t { too_slow = fatal_count, too_large, ending_count };
const char* volatile endings[ending_count] = {};
volatile std::size_t ending_lengths[ending_count] = {};

// The limits while load_limits lives.
volatile long long cpu_limit_ns = 0;
volatile long resident_limit_pages = 0;
volatile int statm_fd = -1;

// The handlers below may have interrupted malloc inside libgpod, holding the allocator's
// lock. A sanitizer intercepts library calls (write, read, strlen, _exit, clock_gettime)
// and may take that lock inside its interceptor, which would then wait for ever: the
// handlers' every call goes straight to the kernel.
long long cpu_clock_ns()
{
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The second number of statm, with calls that are safe in a signal handler; -1 when unread.
long resident_pages()
{
    const int fd = statm_fd;
    char text[128];
    if (fd < 0 || syscall(SYS_lseek, fd, 0, SEEK_SET) != 0)
        return -1;
    const long n = syscall(SYS_read, fd, text, sizeof text - 1);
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

// The text of one ending, then the end: no output file exists yet.
[[noreturn]] void refuse_load(std::size_t ending)
{
    if (const char* text = endings[ending])
        write_prepared(std::string_view(text, ending_lengths[ending]));
    syscall(SYS_exit_group, 1);
    _exit(1);  // not reached
}

extern "C" void load_crashed(int signal_number)
{
    std::size_t i = 0;
    while (i + 1 < fatal_count && fatal_signals[i] != signal_number)
        ++i;
    refuse_load(i);
}

// The stop signals' lines; nothing is written before the load has ended.
constexpr std::string_view stopped_while_loading[] = {
    "quelmar: stopped by SIGINT while loading the database: nothing was written; the previous cache is "
    "unchanged\n",
    "quelmar: stopped by SIGTERM while loading the database: nothing was written; the previous cache is "
    "unchanged\n",
    "quelmar: stopped by SIGHUP while loading the database: nothing was written; the previous cache is "
    "unchanged\n",
};
static_assert(std::size(stopped_while_loading) == std::size(stop_signals));

// The line, then the end by the signal itself, as the shell expects of a stopped program.
extern "C" void load_stopped(int signal_number)
{
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        if (stop_signals[i] == signal_number)
            write_prepared(stopped_while_loading[i]);
    end_by_signal(signal_number);
}

// Every few milliseconds of the load's CPU time: past either limit the load is refused.
extern "C" void load_tick(int)
{
    const int saved = errno;
    if (cpu_clock_ns() >= cpu_limit_ns)
        refuse_load(too_slow);
    if (resident_pages() > resident_limit_pages)
        refuse_load(too_large);
    errno = saved;
}

// Left in place, the load's handlers would outlive their texts: nothing safe is left to
// do but stop.
void put_back_or_stop(bool put_back, const char* what)
{
    if (put_back)
        return;
    report(convert::system_failure(std::string("putting back ") + what + " after the load", errno));
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

load_messages::load_messages(const char* path, const std::string& hint, unsigned long long cpu_us,
                             unsigned long long memory_bytes)
{
    const auto ending = [&](const std::string& cause) {
        convert::failure f{{}, "error opening " + std::string(path)};
        if (!hint.empty())
            f.causes.push_back(hint);
        f.causes.push_back(std::string(path) + ": " + cause);
        texts_.push_back(format(f));
    };
    for (const int signal_number : fatal_signals)
        ending(std::string("libgpod crashed while loading it (SIG") + sigabbrev_np(signal_number) + ")");
    ending("loading it took more than " + std::to_string(cpu_us / 1'000'000) +
           " s of CPU time, the limit for a file of this size");
    ending("loading it needed more than " + std::to_string(memory_bytes >> 20) +
           " MiB of memory, the limit for a file of this size");
    for (std::size_t i = 0; i < ending_count; ++i) {
        ending_lengths[i] = texts_[i].size();
        endings[i] = texts_[i].c_str();
    }
}

load_messages::~load_messages()
{
    for (const char* volatile& text : endings)
        text = nullptr;
}

alternate_signal_stack::alternate_signal_stack() : stack_(std::make_unique_for_overwrite<char[]>(stack_size))
{
    stack_t stack{};
    stack.ss_sp = stack_.get();
    stack.ss_size = stack_size;
    set_ = sigaltstack(&stack, &old_) == 0;
    if (!set_)
        error_ = convert::system_failure("setting up the signal stack for the load", errno);
}

alternate_signal_stack::~alternate_signal_stack()
{
    if (set_)
        put_back_or_stop(sigaltstack(&old_, nullptr) == 0, "the signal stack");
}

crash_handlers::crash_handlers()
{
    struct sigaction action {};
    action.sa_handler = load_crashed;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (; set_ < fatal_count; ++set_)
        if (sigaction(fatal_signals[set_], &action, &old_[set_]) != 0) {
            error_ = convert::system_failure("setting the handlers for the load", errno);
            return;
        }
}

crash_handlers::~crash_handlers()
{
    bool put_back = true;
    for (std::size_t i = 0; i < set_; ++i)
        put_back = sigaction(fatal_signals[i], &old_[i], nullptr) == 0 && put_back;
    put_back_or_stop(put_back, "the signal handlers");
}

stop_handlers::stop_handlers()
{
    static_assert(std::size(stop_signals) == count);
    struct sigaction action {};
    action.sa_handler = load_stopped;
    action.sa_flags = SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (std::size_t i = 0; i < count; ++i) {
        if (sigaction(stop_signals[i], nullptr, &old_[i]) != 0) {
            error_ = convert::system_failure("reading the handlers for the load", errno);
            return;
        }
        // A signal ignored when we started (nohup, a background job) stays ignored.
        if (old_[i].sa_handler == SIG_IGN && (old_[i].sa_flags & SA_SIGINFO) == 0)
            continue;
        set_[i] = sigaction(stop_signals[i], &action, nullptr) == 0;
        if (!set_[i]) {
            error_ = convert::system_failure("setting the handlers for the load", errno);
            return;
        }
    }
}

stop_handlers::~stop_handlers()
{
    bool put_back = true;
    for (std::size_t i = 0; i < count; ++i)
        if (set_[i])
            put_back = sigaction(stop_signals[i], &old_[i], nullptr) == 0 && put_back;
    put_back_or_stop(put_back, "the signal handlers");
}

load_limits::load_limits(unsigned long long cpu_us, unsigned long long memory_bytes)
{
    // A healthy load takes a few milliseconds of CPU per MiB; libgpod can loop forever on
    // a damaged one. CPU time, not elapsed time: a slow device that takes minutes to
    // deliver the file uses next to none.
    cpu_limit_ns = cpu_clock_ns() + static_cast<long long>(cpu_us * 1000);
    // What is resident, not what is reserved: libgpod reserves a string's length as the
    // file states it before it reads the bytes, and a playlist's string that is not there
    // is tolerated, so a healthy database can reserve gigabytes it never touches. A limit
    // on reservations (RLIMIT_AS, RLIMIT_DATA) would refuse it; the resident size grows
    // only as libgpod really fills memory. No limit of the process is changed, so the
    // user's own rlimits keep applying as they are.
    resident_limit_pages =
        static_cast<long>(memory_bytes / static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
    statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
}

load_limits::~load_limits()
{
    if (statm_fd >= 0)
        close(statm_fd);
    statm_fd = -1;
}

load_timer::load_timer()
{
    struct sigaction tick {};
    tick.sa_handler = load_tick;
    tick.sa_flags = SA_ONSTACK | SA_RESTART;  // libgpod's reads go on across the ticks
    sigfillset(&tick.sa_mask);
    tick_set_ = sigaction(SIGPROF, &tick, &old_tick_) == 0;
    if (!tick_set_) {
        error_ = convert::system_failure("setting the handlers for the load", errno);
        return;
    }
    itimerval every{};
    every.it_interval.tv_usec = tick_us;
    every.it_value.tv_usec = tick_us;
    timer_set_ = setitimer(ITIMER_PROF, &every, &old_timer_) == 0;
    if (!timer_set_)
        error_ = convert::system_failure("setting the load's CPU timer", errno);
}

load_timer::~load_timer()
{
    // A tick raised but not yet delivered (a tracer or memory checker holds signals back
    // for a while) must not reach the handler put back below: by default it would end the
    // process.
    sigset_t tick_only, mask_before;
    sigemptyset(&tick_only);
    sigaddset(&tick_only, SIGPROF);
    bool put_back = sigprocmask(SIG_BLOCK, &tick_only, &mask_before) == 0;
    const itimerval off{};
    if (timer_set_)
        put_back = setitimer(ITIMER_PROF, &off, nullptr) == 0 && put_back;
    const timespec no_wait{};
    while (put_back && sigtimedwait(&tick_only, nullptr, &no_wait) == SIGPROF) {
    }
    if (tick_set_)
        put_back = sigaction(SIGPROF, &old_tick_, nullptr) == 0 && put_back;
    if (timer_set_)
        put_back = setitimer(ITIMER_PROF, &old_timer_, nullptr) == 0 && put_back;
    put_back = sigprocmask(SIG_SETMASK, &mask_before, nullptr) == 0 && put_back;
    put_back_or_stop(put_back, "the load's CPU timer");
}

load_guard::load_guard(const char* path, unsigned long long cpu_us, unsigned long long memory_bytes,
                       const std::string& hint)
    : messages_(path, hint, cpu_us, memory_bytes), limits_(cpu_us, memory_bytes)
{
}

const convert::outcome& load_guard::error() const
{
    if (stack_.error())
        return stack_.error();
    if (crashes_.error())
        return crashes_.error();
    if (stops_.error())
        return stops_.error();
    return timer_.error();
}

}  // namespace program
