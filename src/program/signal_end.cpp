// SPDX-License-Identifier: GPL-2.0-or-later
// The prepared line and the end by the signal, for the run's signal handlers.

#include "program/signal_end.h"

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace program {

void write_prepared(std::string_view line)
{
    syscall(SYS_write, STDERR_FILENO, line.data(), line.size());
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
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    syscall(SYS_kill, syscall(SYS_getpid), signal_number);
    syscall(SYS_exit_group, 128 + signal_number);
    _exit(128 + signal_number);  // not reached
}

}  // namespace program
