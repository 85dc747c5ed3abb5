// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar, run in a fresh folder on databases written by libgpod's own writer.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

const std::string all_progress = progress_up_to(progress_lines.size());
const bytes magic = {0x06, 0x48, 0x43, 0x54};
constexpr std::uint8_t ff = 0xFF;

run_result quelmar(const std::vector<std::string>& args, const scratch_dir& work, long file_size_limit = -1)
{
    return run_binary(QUELMAR_BIN, args, {work.path().string(), file_size_limit});
}

// The six tag files of three_tracks, worked out by hand.
std::map<std::string, bytes> three_track_tag_files()
{
    return {
        {"tagcache_0.tcd", magic + u32le({24, 3}) + bytes{4, 0, ff, ff, 0, 0, 0, 0} +
                               bytes{4, 0, ff, ff, 'A', 0, 0, 0} + bytes{4, 0, ff, ff, 'B', 0, 0, 0}},
        {"tagcache_1.tcd",
         magic + u32le({16, 2}) + bytes{4, 0, ff, ff, 'X', 0, 0, 0} + bytes{4, 0, ff, ff, 'Y', 0, 0, 0}},
        {"tagcache_2.tcd", magic + u32le({20, 2}) + bytes{4, 0, ff, ff, 'P', 'o', 'p', 0} +
                               bytes{8, 0, ff, ff, 'R', 'o', 'c', 'k', 0, 0, 0, 0}},
        {"tagcache_3.tcd", magic + u32le({24, 3}) + bytes{4, 0, 0, 0, ' ', 0, 0, 0} +
                               bytes{4, 0, 1, 0, 'A', 'b', 'c', 0} + bytes{4, 0, 2, 0, 'Z', 'e', 'd', 0}},
        {"tagcache_4.tcd", magic + u32le({48, 3}) + bytes{12, 0, 0, 0} + text("/M/F0/a.mp3") + bytes{0} +
                               bytes{12, 0, 1, 0} + text("/M/F1/a.mp3") + bytes{0} + bytes{12, 0, 2, 0} +
                               text("/M/F1/b.mp3") + bytes{0}},
        {"tagcache_5.tcd",
         magic + u32le({16, 2}) + bytes{4, 0, ff, ff, 0, 0, 0, 0} + bytes{4, 0, ff, ff, 'C', 'c', 0, 0}},
    };
}

void expect_files(const scratch_dir& work, const std::map<std::string, bytes>& expected)
{
    for (const auto& [name, content] : expected)
        EXPECT_EQ(read_file(work / name), content) << name;
}

}  // namespace

TEST(EndToEnd, ThreeTracksGiveTheCacheWorkedOutByHand)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_progress);
    EXPECT_EQ(r.err, banner);
    EXPECT_EQ(work.entries(), cache_files);
    expect_files(work, three_track_tag_files());
    EXPECT_EQ(read_file(work / "tagcache_idx.tcd"),
              u32le({0x54434806, 172, 3, 0}) + u32le({12, 12, 20, 12, 12, 20, 1999, 7, 128, 1, 1, 0, 0, 0}) +
                  u32le({20, 20, 12, 20, 28, 20, 0, 101, 320, 180000, 3, 0, 0, 0}) +
                  u32le({28, 12, 20, 28, 44, 12, 2001, 205, 192, 245, 1, 196, 0, 0}));
}

TEST(EndToEnd, PlayCountsBesideTheDatabaseReachTheIndex)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    // One 16-byte entry per track in database order: plays, last played, bookmark, rating.
    write_file(db / "Play Counts", text("mhdp") + u32le({0x60, 0x10, 3}) + bytes(0x60 - 16, 0) +
                                       u32le({4, 0, 0, 60}) + u32le({0, 0, 0, 0}) + u32le({2, 0, 0, 100}));
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner);
    expect_files(work, three_track_tag_files());
    // The second track's rating is now 0: unrated, so milliseconds and no play time.
    EXPECT_EQ(read_file(work / "tagcache_idx.tcd"),
              u32le({0x54434806, 172, 3, 0}) +
                  u32le({12, 12, 20, 12, 12, 20, 1999, 7, 128, 500, 0, 0, 0, 0}) +
                  u32le({20, 20, 12, 20, 28, 20, 0, 101, 320, 180, 5, 900, 0, 0}) +
                  u32le({28, 12, 20, 28, 44, 12, 2001, 205, 192, 245, 4, 588, 0, 0}));
}

TEST(EndToEnd, NoTracksGiveSevenHeadersAndArgumentsAfterTheFirstAreIgnored)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", {}));
    const run_result r = quelmar({db / "iTunesDB", "ignored", "--also-ignored"}, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_progress);
    EXPECT_EQ(r.err, banner);
    EXPECT_EQ(work.entries(), cache_files);
    for (int kind = 0; kind < 6; ++kind)
        EXPECT_EQ(read_file(work / cache_files[static_cast<std::size_t>(kind)]), magic + u32le({0, 0}));
    EXPECT_EQ(read_file(work / "tagcache_idx.tcd"), magic + u32le({4, 0, 0}));
}

enum class input_kind { file, missing, directory, fifo };

struct cli_failure {
    const char* name;
    const char* input;  // what stands where the iTunesDB should be; nullptr: no argument
    bytes content;      // written to the input file when it is a file
    input_kind kind = input_kind::file;
};
class CommandLineFailure : public ::testing::TestWithParam<cli_failure> {};

TEST_P(CommandLineFailure, StatusOneAndNoOutputFile)
{
    const cli_failure& c = GetParam();
    scratch_dir db, work;
    std::vector<std::string> args;
    if (c.input) {
        if (c.kind == input_kind::file) {
            write_file(db / c.input, c.content);
        } else if (c.kind == input_kind::directory) {
            std::filesystem::create_directory(db / c.input);
        } else if (c.kind == input_kind::fifo) {
            ASSERT_EQ(mkfifo((db / c.input).c_str(), 0644), 0);
        }
        args.push_back(db / c.input);  // an absolute input stands as it is
    }
    const run_result r = quelmar(args, work);
    EXPECT_EQ(r.status, 1);
    if (c.input) {
        EXPECT_EQ(r.out, "Loading iTunesDB\n");
        EXPECT_EQ(r.err, banner + "error opening " + args[0] + "\n");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, banner + "usage: " QUELMAR_BIN " iTunesDB\n");
    }
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, CommandLineFailure,
                         ::testing::Values(cli_failure{"NoArgument", nullptr, {}},
                                           cli_failure{"MissingFile", "iTunesDB", {}, input_kind::missing},
                                           // Refused before libgpod reads: it would block on
                                           // a FIFO and read a device without end.
                                           cli_failure{"Directory", "iTunesDB", {}, input_kind::directory},
                                           cli_failure{"Fifo", "iTunesDB", {}, input_kind::fifo},
                                           cli_failure{"DevZero", "/dev/zero", {}, input_kind::missing},
                                           cli_failure{"EmptyFile", "iTunesDB", {}},
                                           cli_failure{"TextFile", "notes.txt",
                                                       text("this is no iTunesDB\n")},
                                           cli_failure{"WrongMagic", "iTunesDB",
                                                       text("mhbx") + u32le({0x68, 0x68}) + bytes(0x5c, 0)}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(EndToEnd, TooLongValueIsRefusedBeforeAnyFileIsTouched)
{
    scratch_dir db, work;
    std::vector<track_spec> tracks = three_tracks;
    tracks[1].composer = std::string(65532, 'c');
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", tracks));
    write_file(work / "tagcache_0.tcd", text("an earlier cache"));
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    EXPECT_EQ(r.err, banner + "tag value too long in track :M:F0:a.mp3\n");
    EXPECT_EQ(work.entries(), std::vector<std::string>{"tagcache_0.tcd"});
    EXPECT_EQ(read_file(work / "tagcache_0.tcd"), text("an earlier cache"));
}

TEST(EndToEnd, LibgpodWarningsReachStandardError)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    write_file(db / "PlayCounts.plist",
               text("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array/></plist>\n"));
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_progress);
    EXPECT_EQ(r.err,
              banner +
                  "libgpod: playcounts_plist_read: assertion 'G_VALUE_HOLDS (plist_data, G_TYPE_HASH_TABLE)' "
                  "failed\nlibgpod: Error parsing recent playcounts\n");
    expect_files(work, three_track_tag_files());
}
