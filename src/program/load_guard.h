// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the process is while libgpod loads a database: fatal signals and a load past its
// limits end the run with one prepared message, each part set up by an owner that puts
// the process back as it was.

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/time.h>

#include "convert/failure.h"
#include "program/load.h"

namespace program {

// The fatal signals that a damaged database can make libgpod raise.
inline constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
inline constexpr std::size_t fatal_count = std::size(fatal_signals);

// What each owner below is: one piece of the process's state, set by its constructor and
// put back by its destructor, never copied; error() says why setting it failed.
class scoped_process_change {
  public:
    scoped_process_change(const scoped_process_change&) = delete;
    scoped_process_change& operator=(const scoped_process_change&) = delete;
    const tagcache::convert::outcome& error() const { return error_; }

  protected:
    scoped_process_change() = default;
    ~scoped_process_change() = default;
    tagcache::convert::outcome error_;
};

// The whole of standard error for each way a load can be stopped, formatted before the
// load so that a signal handler only has to write(2) one of them; published for the
// handlers while it lives.
class load_messages : public scoped_process_change {
  public:
    load_messages(const char* path, const std::string& hint, unsigned long long cpu_us,
                  unsigned long long memory_bytes);
    ~load_messages();

  private:
    std::vector<std::string> texts_;
};

// Handlers that run on a stack of their own, for a libgpod that overflowed its own.
class alternate_signal_stack : public scoped_process_change {
  public:
    alternate_signal_stack();
    ~alternate_signal_stack();

  private:
    // Left uninitialised: only a crash touches it, and zero-filling made its 64 KiB
    // resident in every run.
    std::unique_ptr<char[]> stack_;
    stack_t old_{};
    bool set_ = false;
};

// The fatal signals end the run with the crash message of their signal.
class crash_handlers : public scoped_process_change {
  public:
    crash_handlers();
    ~crash_handlers();

  private:
    struct sigaction old_[fatal_count] {};
    std::size_t set_ = 0;
};

// SIGINT, SIGTERM and SIGHUP (unless ignored when it began) end the load with one line,
// "quelmar: stopped by SIGINT while loading the database: nothing was written; the
// previous cache is unchanged", and then by the same signal.
class stop_handlers : public scoped_process_change {
  public:
    stop_handlers();
    ~stop_handlers();

  private:
    static constexpr std::size_t count = 3;
    struct sigaction old_[count] {};
    bool set_[count]{};
};

// What the tick compares: the CPU clock when the limit is reached, and the resident pages
// allowed, read from an open /proc/self/statm (none open: the time limit alone).
class load_limits : public scoped_process_change {
  public:
    load_limits(unsigned long long cpu_us, unsigned long long memory_bytes);
    ~load_limits();
};

// Every 50 ms of the process's CPU time (ITIMER_PROF, SIGPROF) the tick checks the limits.
// Stopped without a tick left pending that could reach the handler put back.
class load_timer : public scoped_process_change {
  public:
    load_timer();
    ~load_timer();

    // The limits are checked every 50 ms of CPU time: a load that fills memory at a few
    // hundred MB a second passes its limit by some tens of MB at most. Much shorter is
    // no good under valgrind, where one tick costs about 15 ms of CPU: at 10 ms the ticks
    // leave the load no time of its own and it runs into the time limit.
    static constexpr suseconds_t tick_us = 50'000;

  private:
    struct sigaction old_tick_ {};
    itimerval old_timer_{};
    bool tick_set_ = false, timer_set_ = false;
};

// Everything the load changes in the process, in the order it is set up; put back in the
// reverse order. The load goes ahead only when error() is empty.
class load_guard {
  public:
    // The limits: `cpu_us` of CPU time and `memory_bytes` resident (load_cpu_limit_us,
    // load_memory_limit); `hint`: the line to print above the cause when the load is
    // refused (or "").
    load_guard(const char* path, unsigned long long cpu_us, unsigned long long memory_bytes,
               const std::string& hint);
    const tagcache::convert::outcome& error() const;

  private:
    load_messages messages_;
    alternate_signal_stack stack_;
    crash_handlers crashes_;
    stop_handlers stops_;
    load_limits limits_;
    load_timer timer_;
    warning_limit warnings_;  // last: its summary line comes once the load has ended
};

}  // namespace program
