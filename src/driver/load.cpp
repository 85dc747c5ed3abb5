// SPDX-License-Identifier: GPL-2.0-or-later
// libgpod's load with its faults contained: fatal signals and endless loops end in one line,
// warnings are capped.

#include "driver/load.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace driver {

namespace {

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPROF};
constexpr std::size_t fatal_count = sizeof fatal_signals / sizeof fatal_signals[0];

// Formatted before the load, so the handler only has to write(2) it.
const char* volatile failure_message = nullptr;
volatile std::size_t failure_length = 0;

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
    // `bytes`: the database file's size, which sets the time limit.
    load_guard(const char* path, unsigned long long bytes)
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
        const unsigned long long micros = 5'000'000ull + bytes * 1'000'000ull / (1ull << 20);
        itimerval limit{};
        limit.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
        limit.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
        setitimer(ITIMER_PROF, &limit, &old_timer_);
    }

    ~load_guard()
    {
        const itimerval off{};
        setitimer(ITIMER_PROF, &off, nullptr);
        for (std::size_t i = 0; i < fatal_count; ++i)
            sigaction(fatal_signals[i], &old_actions_[i], nullptr);
        sigaltstack(&old_stack_, nullptr);
        setitimer(ITIMER_PROF, &old_timer_, nullptr);
        failure_message = nullptr;
        failure_length = 0;
    }

    load_guard(const load_guard&) = delete;
    load_guard& operator=(const load_guard&) = delete;

  private:
    std::string message_;
    std::vector<char> alternate_stack_;
    stack_t old_stack_{};
    struct sigaction old_actions_[fatal_count] {};
    itimerval old_timer_{};
    warning_limit warnings_;  // last member: its summary line comes once the load has ended
};

}  // namespace

db_ptr load_database(const char* path)
{
    // libgpod would block on a FIFO and read a device without end.
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    load_guard guard(path, static_cast<unsigned long long>(info.st_size));
    GError* error = nullptr;  // neither read nor released, see above
    return db_ptr(itdb_parse_file(path, &error));
}

}  // namespace driver
