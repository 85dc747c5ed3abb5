// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a signal handler of the run may do: read the process's CPU clock and resident size,
// and, once, write a prepared line and end the process by the signal it handles. The
// reads, the write, the kill and the exit go straight to the kernel (the handler may have
// stopped malloc holding the allocator's lock, which a sanitizer's interceptor could take
// again); the disposition and the mask are set through libc's sigaction and sigprocmask,
// which take no lock.

#include <csignal>
#include <string_view>

// On a handler, and on each function that it calls that does not return: the address
// sanitizer calls a hook of its own before such a call, and the hook allocates. The handler
// may have interrupted the allocator holding its lock, and then waits for ever: the load's
// timer ticks in the middle of libgpod's allocations. Other builds are unchanged.
#define QUELMAR_HANDLER_CODE __attribute__((no_sanitize("address")))

namespace tagcache::os {

// The signals that stop a run, each with a line of its own: during the load, and while
// staged files exist.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The CPU time the process has used, in ns.
long long cpu_clock_ns();

// The resident pages, the second number of the statm file open at `statm_fd`
// ("/proc/self/statm"); -1 when it cannot be read.
long resident_pages(int statm_fd);

// `line` on standard error, written whole across interrupted and partial writes; a closed
// or full standard error changes nothing.
void write_prepared(std::string_view line);

// Ends the process by `signal_number` itself, as the shell expects of a stopped program
// (status 128 + N): its handler reset to the default, the signal unblocked and raised.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace tagcache::os
