// SPDX-License-Identifier: GPL-2.0-or-later
// The prepared line and the end by the signal, for the run's signal handlers.

#include "os/signal_end.h"
#include "os/fd_io.h"

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace tagcache::os {

void write_prepared(std::string_view line)
{
    // Straight to the kernel: see the header.
    const auto raw_write = [](int fd, const void* data, std::size_t n) {
        return syscall(SYS_write, fd, data, n);
    };
    write_all(raw_write, STDERR_FILENO, line.data(), line.size());
}

void end_by_signal(int signal_number)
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
