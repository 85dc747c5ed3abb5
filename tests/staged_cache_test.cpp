// SPDX-License-Identifier: GPL-2.0-or-later
// The staged cache's hold on the cleanup signals, through the pipeline that creates it.

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "program/pipeline.h"
#include "scratch.h"

namespace {

using handler = void (*)(int);

handler handler_of(int signal_number)
{
    struct sigaction action {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

void test_handler(int) {}

handler sigint_during_run = nullptr, sighup_during_run = nullptr;
// Where note_handlers puts a directory in the way of the index, for a run that fails.
std::filesystem::path block_at;

void note_handlers(const char* line)
{
    if (std::string_view(line) == "Building master index\n") {
        sigint_during_run = handler_of(SIGINT);
        sighup_during_run = handler_of(SIGHUP);
        if (!block_at.empty())
            std::filesystem::create_directory(block_at);
    }
}

}  // namespace

// While the staged files exist, SIGINT, SIGTERM and SIGHUP remove them, except a signal
// that was ignored (nohup); afterwards, whether the run succeeded or failed, the caller's
// handlers are back, and no handler is left pointing at files that are gone.
TEST(StagedCache, TakesTheCleanupSignalsOnlyWhileItLives)
{
    const handler before[] = {test_handler, test_handler, SIG_IGN};
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (std::size_t i = 0; i < 3; ++i)
        std::signal(signals[i], before[i]);
    for (const bool in_the_way : {false, true}) {
        SCOPED_TRACE(in_the_way ? "failed run" : "good run");
        scratch_dir dir;
        block_at = in_the_way ? std::filesystem::path(dir / "tagcache_idx.tcd.tmp") : std::filesystem::path();
        memory_tracks t({{.artist = "A", .ipod_path = ":a"}, {.ipod_path = ":b"}});
        const std::string prefix = dir / "tagcache";
        sigint_during_run = sighup_during_run = nullptr;
        EXPECT_EQ(program::write_tag_cache(t.tracks(), prefix.c_str(), note_handlers).has_value(),
                  in_the_way);
        EXPECT_NE(sigint_during_run, test_handler);
        EXPECT_NE(sigint_during_run, nullptr);
        EXPECT_EQ(sighup_during_run, SIG_IGN);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(handler_of(signals[i]), before[i]) << "signal " << signals[i];
    }
    for (const int s : signals)
        std::signal(s, SIG_DFL);
}
