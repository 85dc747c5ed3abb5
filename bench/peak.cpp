// SPDX-License-Identifier: GPL-2.0-or-later
// The exact peak of a run's resident memory.
//
// ru_maxrss is not exact enough to compare two peaks a few per cent apart: the kernel takes
// its high-water mark from counters kept per CPU, each of which may lag by a batch of 32
// pages when it is read. Measured at 1,000 tracks, the baseline's ru_maxrss was a median
// 180-230 KiB below its resident memory at its peak, quelmar's 80: a gap of 1 % in the ratio.
//
// Resident memory grows only through page faults, and falls only in a few system calls
// (munmap, mremap, madvise, a brk below the current break) and at the exit. So its highest
// value is the one just before one of those: the program runs traced, stopped at each
// system call, and at those its resident memory is read from /proc/PID/smaps_rollup, which
// walks the page tables instead of reading the counters. The tracing slows the run, so these
// runs are not timed.

#include "peak.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

long resident_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kib = -1;
    while (rollup >> key)
        if (key == "Rss:" && rollup >> kib)
            return kib;
    fail("no Rss in /proc/" + std::to_string(pid) + "/smaps_rollup");
}

// Whether the system call may make resident memory fall. `brk_now` is the current break.
bool may_release(unsigned long long nr, unsigned long long first_arg, unsigned long long brk_now)
{
    switch (nr) {
    case SYS_munmap:
    case SYS_mremap:
    case SYS_madvise:
    case SYS_exit:
    case SYS_exit_group: return true;
    case SYS_brk: return first_arg != 0 && first_arg < brk_now;
    default: return false;
    }
}

}  // namespace

long exact_peak_kib(const std::string& program, const std::string& db, const std::string& work,
                    const char* option)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0 || dup2(null, 1) < 0 ||
            dup2(null, 2) < 0 || chdir(work.c_str()) != 0)
            _exit(127);
        if (option)
            execl(program.c_str(), program.c_str(), option, db.c_str(), static_cast<char*>(nullptr));
        else
            execl(program.c_str(), program.c_str(), db.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0)
        fail("cannot trace " + program);
    // The forked copy of this process, before the exec, is not the program's.
    bool started = false;
    unsigned long long brk_now = ~0ull, last_nr = ~0ull;
    long peak = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0 || waitpid(pid, &status, 0) != pid)
            fail("lost the traced " + program);
        deliver = 0;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
                fail("cannot read the system call of " + program);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                last_nr = info.entry.nr;
                if (started && may_release(info.entry.nr, info.entry.args[0], brk_now))
                    peak = std::max(peak, resident_kib(pid));
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && last_nr == SYS_brk) {
                brk_now = static_cast<unsigned long long>(info.exit.rval);
            }
        } else if (stop == SIGTRAP && status >> 16 == PTRACE_EVENT_EXEC) {
            started = true;
        } else {
            deliver = stop;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(program + " " + db + " failed under the peak's tracing");
    return peak;
}
