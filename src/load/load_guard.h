// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the process is while libgpod loads a database: fatal signals, the stop signals and a
// load past its limits each end the run with one line prepared before the load, and the
// process is put back as it was when the load is done.

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/time.h>

#include <glib.h>

#include "convert/failure.h"
#include "load/load.h"
#include "os/stop_frame.h"
#include "os/taken_handlers.h"

namespace program {

// The fatal signals that a damaged database can make libgpod raise.
inline constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

// For the load's GLib log handlers, before they do anything else. GLib ends the process
// (SIGTRAP) right after a message of level error; one that says an allocation failed
// means that the database claims more memory than the process can have (a 32-bit
// machine's address space runs out at a reservation that a 64-bit one never touches), and
// the run is refused with that cause instead of a crash of libgpod. Signal-safe.
void note_glib_message(GLogLevelFlags level, const char* message);

// Whether GLib said, during the current guard's load, that an error record was set over
// another. libgpod propagates one record twice on some damaged databases: GLib then frees
// it while libgpod may still hand it back, and it must be neither read nor released. No
// record is freed without that message.
bool error_record_overwritten();

// Set up in the constructor, in this order, and put back in the destructor in the reverse:
// - the whole of standard error for each way the load can end, formatted now, so that a
//   handler only has to write one of them;
// - a stack of their own for the handlers, for a libgpod that overflowed its own;
// - the fatal signals end the run with the crash text of their signal, status 1;
// - SIGINT, SIGTERM and SIGHUP (unless ignored when it began) with "stopped by SIGINT while
//   loading the database: nothing was written; the previous cache is unchanged" after
//   `line_prefix` (the program's prefix of its own lines, as every cause has it), and then
//   by the same signal;
// - every 50 ms of the process's CPU time (ITIMER_PROF, SIGPROF), sooner while memory fills
//   fast (next_tick_us), a tick compares the CPU clock and the resident pages with the
//   limits: `cpu_us` of CPU time and `memory_bytes` resident (load_cpu_limit_us,
//   load_memory_limit);
// - libgpod's warnings are capped (warning_limit).
// `hint`: the line above the cause when the load is refused (or ""); `quiet`: libgpod's
// warnings are dropped (a second load repeats the first one's). The load goes ahead
// only when error() is empty. When something cannot be put back, the handlers would outlive
// their texts: the run stops there, with why.
class load_guard {
  public:
    load_guard(const char* path, std::string_view line_prefix, unsigned long long cpu_us,
               unsigned long long memory_bytes, const std::string& hint, bool quiet = false);
    ~load_guard();
    load_guard(const load_guard&) = delete;
    load_guard& operator=(const load_guard&) = delete;

    const tagcache::convert::maybe_failure& error() const { return error_; }
    // Whatever ends the run while the guard lives (a fatal signal, a stop signal, a limit)
    // removes `file`, then the folder `folder`, first; "" for none. For what the load
    // itself made: the copy of a database that a second load reads. Called with stop
    // signals blocked from the folder's creation on, so that no signal finds it unnamed.
    void remove_on_end(const std::string& file, const std::string& folder);

    // Much shorter is no good under valgrind, where one tick costs about 15 ms of CPU: at
    // 10 ms the ticks leave the load no time of its own and it runs into the time limit. At
    // 50 ms a load that fills memory at a few hundred MB a second passes its limit by some
    // tens of MB at most.
    static constexpr suseconds_t tick_us = 50'000;
    // The shortest wait for the next tick: the kernel counts CPU time in its own ticks of
    // 1 to 10 ms anyway.
    static constexpr suseconds_t shortest_tick_us = 1'000;

  private:
    // The whole of standard error for each ending but a stop, for the handlers.
    void prepare_endings(const char* path, unsigned long long cpu_us, unsigned long long memory_bytes,
                         const std::string& hint);
    // The fatal signals' handlers, on a stack of their own, then the stop frame.
    bool take_signals();
    // The limits, and the timer whose ticks compare them with the clock and the resident size.
    void start_limits(unsigned long long cpu_us, unsigned long long memory_bytes);
    bool take(int signal_number, void (*handler)(int), int flags);
    // Ends the run with why, unless `done`: the handlers would outlive their texts.
    void exit_unless_put_back(bool done, const char* what);

    std::string line_prefix_;
    std::vector<std::string> endings_;  // by ending (load_signals.h), for its handlers
    std::unique_ptr<char[]> stack_;     // left uninitialised: only a crash touches it
    stack_t old_stack_{};
    bool stack_set_ = false;
    tagcache::os::taken_handlers handlers_;
    itimerval old_timer_{};
    bool timer_set_ = false;
    tagcache::convert::maybe_failure error_;
    tagcache::os::stop_frame frame_;  // left in the destructor, before the handlers
    warning_limit warnings_;          // last: its summary line comes once the load has ended
};

// While one lives, a fatal signal in the load is quelmar's own fault, not libgpod's: the
// cause then says "internal error" instead of "libgpod crashed". quelmar's GLib log handler
// and its itdb_track_add hold one over their own code (not over the libgpod code they call).
// They nest.
class own_code {
  public:
    own_code();
    ~own_code();
    own_code(const own_code&) = delete;
    own_code& operator=(const own_code&) = delete;
};

// The CPU time in µs until the next tick of a load that has `pages` resident against its
// limit of `limit_pages`, after `grown_pages` more in the last `spent_us`: tick_us, or, when
// at that rate the load would pass its limit within two ticks, a quarter of the time it
// leaves, down to shortest_tick_us. libgpod fills memory at up to 700 MiB/s, 35 MiB a tick:
// a fixed tick leaves a refused load 12-18 % past its limit of 128 MiB (EndlessMhods and
// EndlessITunesStats in the tests), a half of the time left up to 8 %, a quarter within 5 %.
inline suseconds_t next_tick_us(long pages, long limit_pages, long grown_pages, long long spent_us)
{
    if (grown_pages <= 0 || spent_us <= 0 || pages >= limit_pages)
        return load_guard::tick_us;
    // In floating point: a limit of most of the address space in pages, times the time.
    const double to_limit_us = static_cast<double>(limit_pages - pages) * static_cast<double>(spent_us) /
                               static_cast<double>(grown_pages);
    if (to_limit_us >= 2.0 * load_guard::tick_us)
        return load_guard::tick_us;
    return std::max(static_cast<suseconds_t>(to_limit_us / 4), load_guard::shortest_tick_us);
}

}  // namespace program
