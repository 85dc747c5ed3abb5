// SPDX-License-Identifier: GPL-2.0-or-later
// The load's containment: libgpod's warnings capped, the process state put back, the limits.

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "load/load.h"
#include "load/load_guard.h"
#include "load/load_signals.h"
#include "os/signal_end.h"
#include "scratch.h"

TEST(WarningLimit, ShowsTwentyLinesThenCountsTheRest)
{
    testing::internal::CaptureStderr();
    {
        program::warning_limit limit;
        g_log(nullptr, G_LOG_LEVEL_WARNING, "two\nlines");
        for (int i = 0; i < 18; ++i)
            g_log(nullptr, G_LOG_LEVEL_CRITICAL, "w%d", i);
        g_log(nullptr, G_LOG_LEVEL_WARNING, "would be lines 21 and 22\nof the output");
        g_log(nullptr, G_LOG_LEVEL_WARNING, "a short one after it is not shown either");
    }
    std::string expected = "libgpod: two\nlines\n";
    for (int i = 0; i < 18; ++i)
        expected += "libgpod: w" + std::to_string(i) + "\n";
    expected += "(2 more warnings from libgpod not shown)\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

int messages_seen = 0;

// A limit inside another, as a second load's quiet one could be: once the inner one ends, the
// outer one's handler is back with no data of its own, and a message still reaches the
// outer one (it had crashed on the missing data).
TEST(WarningLimit, ALimitInsideAnotherHandsTheMessagesBack)
{
    testing::internal::CaptureStderr();
    {
        program::warning_limit outer;
        {
            program::warning_limit inner(true);
            g_log(nullptr, G_LOG_LEVEL_WARNING, "not shown: the inner limit is quiet");
        }
        g_log(nullptr, G_LOG_LEVEL_WARNING, "after the inner one");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libgpod: after the inner one\n");
}

TEST(WarningLimit, PutsThePreviousHandlerBack)
{
    const GLogFunc mine = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++messages_seen; };
    const GLogFunc before = g_log_set_default_handler(mine, nullptr);
    {
        program::warning_limit limit;
    }
    g_log(nullptr, G_LOG_LEVEL_WARNING, "after");
    EXPECT_EQ(messages_seen, 1);
    g_log_set_default_handler(before, nullptr);
}

namespace {

// What the load may change in the process while it runs, and must put back.
struct process_state {
    std::vector<void (*)(int)> handlers;
    itimerval profiling_timer{}, real_timer{};
    stack_t alternate_stack{};
    bool profiling_blocked = false;

    static process_state now()
    {
        process_state s;
        for (int signal_number :
             {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPROF, SIGALRM, SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action = {};
            sigaction(signal_number, nullptr, &action);
            s.handlers.push_back(action.sa_handler);
        }
        getitimer(ITIMER_PROF, &s.profiling_timer);
        getitimer(ITIMER_REAL, &s.real_timer);
        sigaltstack(nullptr, &s.alternate_stack);
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        s.profiling_blocked = sigismember(&mask, SIGPROF) == 1;
        return s;
    }
};

}  // namespace

// After a load, good or refused, the handlers, the timers, the signal mask and the signal
// stack are as they were: nothing of the load's fault containment outlives it.
TEST(LoadDatabase, PutsTheProcessStateBack)
{
    scratch_dir dir;
    ASSERT_TRUE(write_itunesdb(dir / "iTunesDB", {{.title = "T", .ipod_path = ":a"}}));
    write_file(dir / "junk", text("no iTunesDB"));
    const process_state before = process_state::now();
    for (const std::string& path : {dir / "iTunesDB", dir / "junk", dir.path().string()}) {
        SCOPED_TRACE(path);
        const program::loaded_database loaded = program::load_database(path.c_str(), {"quelmar: "});
        EXPECT_EQ(loaded.db != nullptr, path == dir / "iTunesDB");
        EXPECT_EQ(loaded.failed.has_value(), path != dir / "iTunesDB");
        const process_state after = process_state::now();
        EXPECT_EQ(after.handlers, before.handlers);
        EXPECT_EQ(after.profiling_timer.it_value.tv_sec, before.profiling_timer.it_value.tv_sec);
        EXPECT_EQ(after.profiling_timer.it_value.tv_usec, before.profiling_timer.it_value.tv_usec);
        EXPECT_EQ(after.profiling_timer.it_interval.tv_sec, before.profiling_timer.it_interval.tv_sec);
        EXPECT_EQ(after.profiling_timer.it_interval.tv_usec, before.profiling_timer.it_interval.tv_usec);
        EXPECT_EQ(after.profiling_blocked, before.profiling_blocked);
        EXPECT_EQ(after.real_timer.it_value.tv_sec, before.real_timer.it_value.tv_sec);
        EXPECT_EQ(after.alternate_stack.ss_sp, before.alternate_stack.ss_sp);
        EXPECT_EQ(after.alternate_stack.ss_flags, before.alternate_stack.ss_flags);
    }
}

// The memory limit grows with the files libgpod reads and saturates instead of wrapping.
// Only GLib's own end of the process (a message of level error) that says an allocation
// failed makes a crash the claim's cause: a warning of those words is no allocation failure.
TEST(LoadSignals, AnAllocationFailsOnlyAtAnErrorThatSaysSo)
{
    const struct {
        GLogLevelFlags level;
        const char* message;
        int failed;
    } cases[] = {
        {G_LOG_LEVEL_ERROR, "../glib/gmem.c:106: failed to allocate 3486502863 bytes", 1},
        {static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), "failed to allocate 9 bytes", 1},
        {G_LOG_LEVEL_WARNING, "failed to allocate 3486502863 bytes", 0},
        {G_LOG_LEVEL_CRITICAL, "failed to allocate 9 bytes", 0},
        {G_LOG_LEVEL_ERROR, "assertion failed", 0}};
    for (const auto& c : cases) {
        program::load_signals::allocation_failed = 0;
        program::note_glib_message(c.level, c.message);
        EXPECT_EQ(program::load_signals::allocation_failed, c.failed) << c.level << " " << c.message;
    }
    program::load_signals::allocation_failed = 0;
}

TEST(LoadLimits, GrowWithTheFilesAndNeverWrap)
{
    const struct {
        unsigned long long footprint, limit;
    } rows[] = {{0, 128ull << 20},
                {1ull << 20, 159'383'552},
                {83'386'520, 2'135'494'208},
                {~0ull / 8, ~0ull / 2},
                {~0ull, ~0ull / 2}};
    for (const auto& row : rows)
        EXPECT_EQ(program::load_memory_limit(row.footprint), row.limit) << row.footprint;
    EXPECT_EQ(program::load_cpu_limit_us(0), 5'000'000u);
    EXPECT_EQ(program::load_cpu_limit_us(3ull << 20), 8'000'000u);
}

// The next tick comes sooner only while the load would pass its memory limit within two
// ticks at the last tick's rate: a quarter of the time left, never under a millisecond.
TEST(LoadLimits, TheNextTickComesSoonerOnlyWhileMemoryFillsFast)
{
    constexpr long limit = 32768;  // 128 MiB in pages of 4 KiB
    constexpr long fast = 8960;    // 35 MiB in 50 ms: libgpod's 700 MiB/s
    const struct {
        const char* name;
        long pages, limit, grown;
        long long spent_us;
        suseconds_t next_us;
    } rows[] = {
        {"not growing", 30000, limit, 0, 50'000, 50'000},
        {"shrinking", 30000, limit, -100, 50'000, 50'000},
        {"no time spent", 30000, limit, fast, 0, 50'000},
        {"far from the limit", 1000, limit, fast, 50'000, 50'000},
        {"two ticks from it", 14848, limit, fast, 50'000, 50'000},
        {"half way", 16384, limit, fast, 50'000, 22'857},
        {"close", 32000, limit, fast, 50'000, 1'071},
        {"within 4 ms of it", 32700, limit, fast, 50'000, 1'000},
        {"at the limit", limit, limit, fast, 50'000, 50'000},
        {"a limit of most of the address space", 30000, std::numeric_limits<long>::max(), fast, 50'000,
         50'000},
    };
    for (const auto& row : rows)
        EXPECT_EQ(program::next_tick_us(row.pages, row.limit, row.grown, row.spent_us), row.next_us)
            << row.name;
}

// The handlers' CPU clock, read through the system call alone, agrees with libc's, also in a
// 32-bit build with 64-bit time.
TEST(LoadLimits, TheHandlersCpuClockIsLibcs)
{
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    const long long now = tagcache::os::cpu_clock_ns();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const auto ns = [](const timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    EXPECT_LE(ns(before), now);
    EXPECT_LE(now, ns(after));
}

// A load that spins is stopped at its CPU limit (5 s for an empty file), with the cause and
// the last line written by the tick's handler, and status 1.
TEST(LoadGuardDeathTest, ALoadThatSpinsIsStoppedAtItsCpuLimit)
{
    EXPECT_EXIT(
        {
            const program::load_guard guard("DB", "quelmar: ", program::load_cpu_limit_us(0),
                                            program::load_memory_limit(0), "");
            for (;;)
                asm volatile("");  // a loop the compiler may not remove
        },
        ::testing::ExitedWithCode(1),
        "quelmar: DB: loading it took more than 5 s of CPU time, the limit for a file of this size\n"
        "error opening DB\n");
}

// The memory limit counts what is resident, not what is reserved: a healthy database can
// make libgpod reserve gigabytes that it never touches (a string's length as the file
// states it). Such a reservation, 32 times the limit on a 64-bit machine, passes six
// ticks of the load; touching it is what the limit is for (the hostile tests).
TEST(LoadGuardDeathTest, AReservationThatIsNeverTouchedIsNotCounted)
{
    const std::size_t reserved = std::size_t{1} << (sizeof(void*) >= 8 ? 32 : 30);
    EXPECT_EXIT(
        {
            const program::load_guard guard("DB", "quelmar: ", program::load_cpu_limit_us(0),
                                            program::load_memory_limit(0), "");
            void* untouched = mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (untouched == MAP_FAILED)
                std::_Exit(3);
            const long long start = tagcache::os::cpu_clock_ns();
            while (tagcache::os::cpu_clock_ns() - start < 6 * program::load_guard::tick_us * 1000ll)
                asm volatile("");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// Each of the six signals that a crash in libgpod raises ends a guarded load with its own
// cause and status 1, not by the signal; in quelmar's own code during the load (its log
// handler, its itdb_track_add) the cause is an internal error, without the hint about the
// database's companion files.
TEST(LoadGuardDeathTest, EachFatalSignalEndsTheLoadWithItsName)
{
    for (const bool own : {false, true})
        for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) {
            SCOPED_TRACE(std::string(sigabbrev_np(s)) + (own ? " in quelmar's code" : " in libgpod's"));
            const std::string cause =
                own ? "internal error: quelmar's own code crashed while libgpod loaded it"
                    : "libgpod crashed while loading it";
            EXPECT_EXIT(
                {
                    const program::load_guard guard("DB", "quelmar: ", program::load_cpu_limit_us(0),
                                                    program::load_memory_limit(0), "HINT");
                    if (own) {
                        const program::own_code ours;
                        std::raise(s);
                    } else {
                        std::raise(s);
                    }
                    std::_Exit(4);  // not reached: the handler ends the process
                },
                ::testing::ExitedWithCode(1),
                std::string("^") + (own ? "" : "quelmar: HINT\n") + "quelmar: DB: " + cause + " \\(SIG" +
                    sigabbrev_np(s) + "\\)\nerror opening DB\n$");
        }
}

// A stop signal ignored when the load begins (nohup) stays ignored while it runs; the others
// get the guard's handler.
TEST(LoadGuard, LeavesAStopSignalIgnoredAtTheStartIgnored)
{
    const auto before_int = std::signal(SIGINT, SIG_DFL);
    const auto before_hup = std::signal(SIGHUP, SIG_IGN);
    {
        const program::load_guard guard("DB", "quelmar: ", program::load_cpu_limit_us(0),
                                        program::load_memory_limit(0), "");
        ASSERT_FALSE(guard.error());
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        EXPECT_NE(handler_of(SIGINT), SIG_DFL);
    }
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    std::signal(SIGINT, before_int);
    std::signal(SIGHUP, before_hup);
}
