// SPDX-License-Identifier: GPL-2.0-or-later
// libgpod's load with its faults contained: fatal signals, endless loops and runaway memory
// end in one line, warnings are capped.

#include "driver/load.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace driver {

unsigned long long load_cpu_limit_us(unsigned long long database_bytes)
{
    return 5'000'000ull + database_bytes * 1'000'000ull / (1ull << 20);
}

unsigned long long load_memory_limit(unsigned long long footprint_bytes)
{
    constexpr unsigned long long most = ~0ull / 2;
    const unsigned long long per_byte = memory_limit_per_byte;
    if (footprint_bytes > (most - memory_limit_base) / per_byte)
        return most;
    return memory_limit_base + per_byte * footprint_bytes;
}

namespace {

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr std::size_t fatal_count = sizeof fatal_signals / sizeof fatal_signals[0];

// Formatted before the load, so the handler only has to write(2) it.
const char* volatile failure_message = nullptr;
volatile std::size_t failure_length = 0;

// The load's limits, for the tick: CPU time (from the process's CPU clock when the load
// began) and resident pages, read from an open /proc/self/statm (-1: not available).
volatile long long cpu_limit_ns = 0;
volatile long resident_limit_pages = 0;
volatile int statm_fd = -1;

long long cpu_clock_ns()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The second number of statm, with calls that are safe in a signal handler; -1 when unread.
long resident_pages()
{
    const int fd = statm_fd;
    char text[128];
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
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

extern "C" void load_failed(int)
{
    const char* message = failure_message;
    std::size_t left = failure_length;
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, message, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        message += n;
        left -= static_cast<std::size_t>(n);
    }
    _exit(1);
}

// Every few milliseconds of the load's CPU time: past either limit the load is refused.
extern "C" void load_tick(int signal_number)
{
    const int saved = errno;
    if (cpu_clock_ns() >= cpu_limit_ns || resident_pages() > resident_limit_pages)
        load_failed(signal_number);
    errno = saved;
}

}  // namespace

warning_limit::warning_limit() : previous_(g_log_set_default_handler(count, this)) {}

warning_limit::~warning_limit()
{
    g_log_set_default_handler(previous_, nullptr);
    if (not_shown_ > 0)
        std::fprintf(stderr, "(%u more warnings from libgpod not shown)\n", not_shown_);
}

void warning_limit::count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
{
    auto* limit = static_cast<warning_limit*>(self);
    const char* text = message ? message : "";
    unsigned lines = 1;
    for (const char* c = text; *c; ++c)
        lines += *c == '\n';
    if (limit->not_shown_ == 0 && limit->lines_shown_ + lines <= max_shown_warnings) {
        limit->lines_shown_ += lines;
        std::fprintf(stderr, "libgpod: %s\n", text);
    } else {
        ++limit->not_shown_;
    }
}

namespace {

// Everything the load changes in the process, put back by the destructor.
class load_guard {
  public:
    // `bytes`: the database file's size, which sets the time limit; `footprint`: its size
    // with the companion files', which sets the memory limit.
    load_guard(const char* path, unsigned long long bytes, unsigned long long footprint)
        : message_("error opening " + std::string(path) + "\n"), alternate_stack_(1 << 16)
    {
        failure_message = message_.c_str();
        failure_length = message_.size();

        // The handler must run even when libgpod overflowed its stack.
        stack_t stack{};
        stack.ss_sp = alternate_stack_.data();
        stack.ss_size = alternate_stack_.size();
        sigaltstack(&stack, &old_stack_);

        struct sigaction action {};
        action.sa_handler = load_failed;
        action.sa_flags = SA_ONSTACK;
        sigfillset(&action.sa_mask);
        for (std::size_t i = 0; i < fatal_count; ++i)
            sigaction(fatal_signals[i], &action, &old_actions_[i]);

        // A healthy load takes a few milliseconds of CPU per MiB; libgpod can loop forever
        // on a damaged one. CPU time, not elapsed time: a slow device that takes minutes
        // to deliver the file uses next to none.
        cpu_limit_ns = cpu_clock_ns() + static_cast<long long>(load_cpu_limit_us(bytes) * 1000);
        // What is resident, not what is reserved: libgpod reserves a string's length as the
        // file states it before it reads the bytes, and a playlist's string that is not
        // there is tolerated, so a healthy database can reserve gigabytes it never touches.
        // A limit on reservations (RLIMIT_AS, RLIMIT_DATA) would refuse it; the resident
        // size grows only as libgpod really fills memory. No limit of the process is
        // changed, so the user's own rlimits keep applying as they are.
        resident_limit_pages = static_cast<long>(load_memory_limit(footprint) / sysconf(_SC_PAGESIZE));
        statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);  // none: the time limit alone

        struct sigaction tick {};
        tick.sa_handler = load_tick;
        tick.sa_flags = SA_ONSTACK | SA_RESTART;  // libgpod's reads go on across the ticks
        sigfillset(&tick.sa_mask);
        sigaction(SIGPROF, &tick, &old_tick_);
        itimerval every{};
        every.it_interval.tv_usec = tick_us;
        every.it_value.tv_usec = tick_us;
        setitimer(ITIMER_PROF, &every, &old_timer_);
    }

    ~load_guard()
    {
        // A tick raised but not yet delivered (a tracer or memory checker holds signals back
        // for a while) must not reach the handler put back below: by default it would
        // end the process.
        sigset_t tick_only, mask_before;
        sigemptyset(&tick_only);
        sigaddset(&tick_only, SIGPROF);
        sigprocmask(SIG_BLOCK, &tick_only, &mask_before);
        const itimerval off{};
        setitimer(ITIMER_PROF, &off, nullptr);
        const timespec no_wait{};
        while (sigtimedwait(&tick_only, nullptr, &no_wait) == SIGPROF) {
        }
        sigaction(SIGPROF, &old_tick_, nullptr);
        for (std::size_t i = 0; i < fatal_count; ++i)
            sigaction(fatal_signals[i], &old_actions_[i], nullptr);
        sigaltstack(&old_stack_, nullptr);
        setitimer(ITIMER_PROF, &old_timer_, nullptr);
        if (statm_fd >= 0)
            close(statm_fd);
        statm_fd = -1;
        failure_message = nullptr;
        failure_length = 0;
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    }

    load_guard(const load_guard&) = delete;
    load_guard& operator=(const load_guard&) = delete;

  private:
    // The limits are checked every 50 ms of CPU time: a load that fills memory at a few
    // hundred MB a second passes its limit by some tens of MB at most. Much shorter is
    // no good under valgrind, where one tick costs about 15 ms of CPU: at 10 ms the ticks
    // leave the load no time of its own and it runs into the time limit.
    static constexpr suseconds_t tick_us = 50'000;

    std::string message_;
    std::vector<char> alternate_stack_;
    stack_t old_stack_{};
    struct sigaction old_actions_[fatal_count] {};
    struct sigaction old_tick_ {};
    itimerval old_timer_{};
    warning_limit warnings_;  // last member: its summary line comes once the load has ended
};

// The size of the database with the files beside it that libgpod reads with it.
unsigned long long footprint_of(const char* path, unsigned long long database_bytes)
{
    std::string dir = path;
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    unsigned long long total = database_bytes;
    const auto add = [&](const std::string& name) {
        struct stat info {};
        const bool found = stat((dir + name).c_str(), &info) == 0;
        if (found && S_ISREG(info.st_mode))
            total += static_cast<unsigned long long>(info.st_size);
        return found;
    };
    for (const char* name : {"Play Counts", "iTunesStats", "PlayCounts.plist", "OTGPlaylistInfo"})
        add(name);
    for (int i = 1; add("OTGPlaylistInfo_" + std::to_string(i)); ++i) {
    }
    return total;
}

}  // namespace

db_ptr load_database(const char* path)
{
    // libgpod would block on a FIFO and read a device without end.
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    const auto bytes = static_cast<unsigned long long>(info.st_size);
    load_guard guard(path, bytes, footprint_of(path, bytes));
    GError* error = nullptr;  // neither read nor released, see above
    return db_ptr(itdb_parse_file(path, &error));
}

}  // namespace driver
