// SPDX-License-Identifier: GPL-2.0-or-later
// The prepared line and the end by the signal, for the run's signal handlers.

#include "program/signal_end.h"

#include <cerrno>
#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace program {

// Writes a ready-made line and ends the process from within a signal handler, allocating nothing.
void write_prepared(std::string_view line)
{
    const char* text = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const long n = syscall(SYS_write, STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error drops the rest of the line, so the caller can still go on to end the
        // process.
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void end_by_signal(int signal_number)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    // A signal is normally blocked while its own handler runs: left so, the kill below would stay
    // pending and the parent would see exit status 130 for SIGINT, not a death by signal.
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_kill, syscall(SYS_getpid), signal_number);
    syscall(SYS_exit_group, 128 + signal_number);
    _exit(128 + signal_number);  // not reached
}

}  // namespace program
