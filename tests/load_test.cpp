// SPDX-License-Identifier: GPL-2.0-or-later
// The load's containment and the conversion of values that libgpod hands over from damaged
// databases.

#include <climits>
#include <csignal>
#include <vector>

#include <sys/time.h>

#include <gtest/gtest.h>

#include "program/load.h"
#include "program/pipeline.h"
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

void ignore_progress(const char*) {}

}  // namespace

// Values libgpod hands over from real and damaged databases: each must convert without
// undefined behaviour (the sanitizer build runs this) and with the bytes the rules give.
TEST(HostileValues, ConvertAsTheyCome)
{
    scratch_dir dir;
    memory_tracks t({
        {.title = "tab\there\x01\x7f",
         .artist = "",
         .ipod_path = ":..:..:etc:passwd",
         .year = -1,
         .cd_nr = INT_MIN,
         .track_nr = INT_MAX,
         .bitrate = -1,
         .tracklen = -1,
         .rating = 255,
         .playcount = 0xFFFFFFFF},
        {.ipod_path = "", .year = 19601960, .cd_nr = 255, .tracklen = INT_MIN, .rating = 0x7FFFFFFF},
        {.title = "\xff\xfe", .ipod_path = "/etc/passwd", .tracklen = INT_MAX},
        {.ipod_path = "/etc/passwd"},
        {},
    });
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)), "");
    for (Itdb_Track* track : t.tracks())
        EXPECT_EQ(track->userdata, nullptr);

    // Path order: "" (track 1), absent (track 4: both are ""), "/etc/passwd" twice, then ":..".
    const bytes idx = read_file(dir / "tagcache_idx.tcd");
    ASSERT_EQ(idx.size(), 16u + 5 * 56);
    auto field = [&idx](std::size_t entry, std::size_t f) {
        const std::size_t at = 16 + 56 * entry + 4 * f;
        return std::uint32_t{idx[at]} | std::uint32_t{idx[at + 1]} << 8 | std::uint32_t{idx[at + 2]} << 16 |
               std::uint32_t{idx[at + 3]} << 24;
    };
    // Track 0, last by path: -1 * 100 + INT_MAX wraps; rated 255, -1 ms is 0 s so 1 s.
    EXPECT_EQ(field(4, 6), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 7), 0x80000000u * 100u + 0x7FFFFFFFu);
    EXPECT_EQ(field(4, 8), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 9), 1u);
    EXPECT_EQ(field(4, 10), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 11), (255u * 0xFFFFFFFFu) / 100u);
    // Track 1, first by path: disc 255 gives 25500; INT_MIN ms is -2147483 s.
    EXPECT_EQ(field(0, 6), 19601960u);
    EXPECT_EQ(field(0, 7), 25500u);
    EXPECT_EQ(field(0, 9), static_cast<std::uint32_t>(-2147483));
    EXPECT_EQ(field(0, 11),
              static_cast<std::uint32_t>(0x7FFFFFFFu * static_cast<std::uint32_t>(-2147483)) / 100u);
    // Track 2, unrated: INT_MAX ms as it is.
    EXPECT_EQ(field(2, 9), 0x7FFFFFFFu);
    EXPECT_EQ(read_file(dir / "tagcache_4.tcd").size(), 12u + 8 + 8 + 16 + 16 + 24);
}

TEST(HostileValues, OneMebibyteTitleIsRefused)
{
    scratch_dir dir;
    memory_tracks t({{.title = std::string(1 << 20, 'x'), .ipod_path = ":big"}});
    const std::string prefix = dir / "tagcache";
    EXPECT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)),
              "tag value too long in track :big\n");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(HostileValues, NoTrackKeepsARecordAfterAFailedRun)
{
    scratch_dir dir;
    memory_tracks t({{.artist = "A", .ipod_path = ":a"}, {.artist = "B", .ipod_path = ":b"}});
    // In the way of the genre file's staged name: the run fails with the records attached.
    std::filesystem::create_directory(dir / "tagcache_2.tcd.tmp");
    const std::string prefix = dir / "tagcache";
    EXPECT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)),
              "quelmar: tagcache_2.tcd.tmp in " + dir.path().string() +
                  ": a directory stands there\nerror opening " + prefix + "_2.tcd for output\n");
    for (Itdb_Track* track : t.tracks())
        EXPECT_EQ(track->userdata, nullptr);  // the records were freed with the failed run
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
        for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGPROF, SIGALRM}) {
            struct sigaction action {};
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
        const program::loaded_database loaded = program::load_database(path.c_str());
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
TEST(LoadLimits, GrowWithTheFilesAndNeverWrap)
{
    const struct {
        unsigned long long footprint, limit;
    } rows[] = {{0, 128ull << 20},
                {1ull << 20, (128ull + 24) << 20},
                {83'386'520, (128ull << 20) + 24 * 83'386'520ull},
                {~0ull / 8, ~0ull / 2},
                {~0ull, ~0ull / 2}};
    for (const auto& row : rows)
        EXPECT_EQ(program::load_memory_limit(row.footprint), row.limit) << row.footprint;
    EXPECT_EQ(program::load_cpu_limit_us(0), 5'000'000u);
    EXPECT_EQ(program::load_cpu_limit_us(3ull << 20), 8'000'000u);
}
