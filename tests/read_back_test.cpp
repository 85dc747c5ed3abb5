// SPDX-License-Identifier: GPL-2.0-or-later
// The read back from the device: a device that reports writes done and stores other bytes
// is caught before any name changes, and a short or interrupted read is read on.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_folders.h"
#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

namespace {

struct lie_case {
    const char* name;
    bool three_writes;  // the 2,000-track library; else three_tracks
    const char* file;   // the file whose writes the device lies about
    const char* mode;   // "flip" the byte at `at`, or "drop" write call `at`
    long at;
    const char* cause;  // after "NAME.tmp in DIR: "
};
class LyingDevice : public ::testing::TestWithParam<lie_case> {};

}  // namespace

// Every write reports success; the read back finds what the device really holds, names
// the first block that differs, and the old cache stays as it was.
TEST_P(LyingDevice, IsCaughtBeforeAnyNameChanges)
{
    const lie_case& c = GetParam();
    scratch_dir work;
    put_old_cache(work);
    run_options lying{work.path().string()};
    lying.env = {std::string("LD_PRELOAD=") + LYING_DEVICE,
                 std::string("LYING_DEVICE_FILE=") + c.file + ".tmp",
                 std::string("LYING_DEVICE_MODE=") + c.mode, "LYING_DEVICE_AT=" + std::to_string(c.at)};
    const std::string database = c.three_writes ? three_write_database() : shared().new_database();
    const run_result r = run_binary(QUELMAR_BIN, {database}, lying);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + with_folder(std::string("quelmar: ") + c.file + ".tmp in DIR: " + c.cause +
                                              "\nerror writing " + c.file + "\n",
                                          work));
    // Every file is read back once all seven are written.
    EXPECT_EQ(r.out, progress_up_to(progress_lines.size()));
    EXPECT_EQ(snapshot_of(work.path()), shared().old_cache);
}

INSTANTIATE_TEST_SUITE_P(
    Lies, LyingDevice,
    ::testing::Values(lie_case{"ByteInAHeader", false, "tagcache_0.tcd", "flip", 5,
                               "the device returned other bytes than were written (bytes 0-35)"},
                      lie_case{"ByteDeepInABody", true, "tagcache_3.tcd", "flip", 400000,
                               "the device returned other bytes than were written (bytes 262120-524227)"},
                      lie_case{"FirstWriteDropped", true, "tagcache_3.tcd", "drop", 0,
                               "the device returned other bytes than were written (bytes 0-262119)"},
                      lie_case{"MiddleWriteDropped", true, "tagcache_3.tcd", "drop", 1,
                               "the device returned other bytes than were written (bytes 262120-524227)"},
                      lie_case{"LastWriteDropped", true, "tagcache_3.tcd", "drop", 2,
                               "the device holds 524228 bytes, 616012 were written"},
                      // Entry 1's composer offset, in the index's one write of 184 bytes.
                      lie_case{"ByteInTheIndex", false, "tagcache_idx.tcd", "flip", 16 + 56 + 20,
                               "the device returned other bytes than were written (bytes 0-183)"},
                      lie_case{"OnlyWriteOfTheIndexDropped", false, "tagcache_idx.tcd", "drop", 0,
                               "the device holds 0 bytes, 184 were written"}),
    [](const auto& i) { return std::string(i.param.name); });

// The read back reads on where a read was cut short (a driver may return fewer bytes) or
// interrupted: each run ends 0 with the new cache.
TEST(ReadBack, GoesOnAfterAShortOrInterruptedRead)
{
    run_options cut{""}, interrupted{""};
    cut.env = {std::string("LD_PRELOAD=") + LYING_DEVICE, "LYING_DEVICE_FILE=tagcache_3.tcd.tmp",
               "LYING_DEVICE_MODE=short-reads", "LYING_DEVICE_AT=1000"};
    interrupted.wrapper = {"strace",
                           "-o",
                           "/dev/null",
                           "-P",
                           "",
                           "-e",
                           "trace=pread64",
                           "-e",
                           "inject=pread64:error=EINTR:when=1"};
    for (run_options* options : {&cut, &interrupted}) {
        SCOPED_TRACE(options == &cut ? "reads of 1,000 bytes" : "an interrupted read");
        scratch_dir work, elsewhere;
        ASSERT_EQ(run_binary(QUELMAR_BIN, {three_write_database()}, {elsewhere.path().string()}).status, 0);
        options->cwd = work.path().string();
        if (!options->wrapper.empty())
            options->wrapper[4] = fs::canonical(work.path()).string() + "/tagcache_3.tcd.tmp";
        const run_result r = run_binary(QUELMAR_BIN, {three_write_database()}, *options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(snapshot_of(work.path()) == snapshot_of(elsewhere.path()));  // 600 KB: not printed
    }
}
