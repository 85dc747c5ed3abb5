// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar, run in a fresh folder on databases written by libgpod's own writer.

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

const std::string all_progress = progress_up_to(progress_lines.size());
const bytes& magic = magic_bytes;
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

// The mistakes people make first, each with what quelmar says about it: the cause (and a
// hint) above the unchanged last line.
struct cli_failure {
    const char* name;
    // Arranges the mistake in `db` and returns the argument given, or "" for none.
    std::string (*arrange)(const scratch_dir& db);
    // Standard error after the banner; "PATH" stands for the argument.
    const char* expected;
};
class CommandLineFailure : public ::testing::TestWithParam<cli_failure> {};

// An iPod's folders, as mounted, with a healthy database at their foot.
std::string mount_point(const scratch_dir& db)
{
    std::filesystem::create_directories(db / "IPOD/iPod_Control/iTunes");
    if (!write_itunesdb(db / "IPOD/iPod_Control/iTunes/iTunesDB", three_tracks))
        throw std::runtime_error("writing the library failed");
    return db / "IPOD";
}

std::string file_with(const scratch_dir& db, const bytes& content)
{
    write_file(db / "iTunesDB", content);
    return db / "iTunesDB";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

TEST_P(CommandLineFailure, SaysWhyAndEndsInTheUsualLine)
{
    const cli_failure& c = GetParam();
    scratch_dir db, work;
    const std::string arg = c.arrange(db);
    const run_result r =
        quelmar(arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, arg.empty() ? "" : "Loading iTunesDB\n");
    EXPECT_EQ(r.err, banner + replace_all(c.expected, "PATH", arg));
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CommandLineFailure,
    ::testing::Values(
        cli_failure{"NoArgument", [](const scratch_dir&) { return std::string(); },
                    "usage: " QUELMAR_BIN " iTunesDB\n"},
        cli_failure{"MountPoint", mount_point,
                    "quelmar: give PATH/iPod_Control/iTunes/iTunesDB\nquelmar: PATH: is a directory\nerror "
                    "opening PATH\n"},
        cli_failure{"ControlFolder", [](const scratch_dir& db) { return mount_point(db) + "/iPod_Control/"; },
                    // PATH ends in '/' here
                    "quelmar: give PATHiTunes/iTunesDB\nquelmar: PATH: is a directory\nerror opening PATH\n"},
        cli_failure{"ITunesFolder",
                    [](const scratch_dir& db) { return mount_point(db) + "/iPod_Control/iTunes"; },
                    "quelmar: give PATH/iTunesDB\nquelmar: PATH: is a directory\nerror opening PATH\n"},
        cli_failure{"AnyDirectory",
                    [](const scratch_dir& db) {
                        std::filesystem::create_directory(db / "music");
                        return db / "music";
                    },
                    "quelmar: PATH: is a directory, not an iPod's iTunesDB\nerror opening PATH\n"},
        cli_failure{"MissingFile", [](const scratch_dir& db) { return db / "iTunesDB"; },
                    "quelmar: PATH: No such file or directory\nerror opening PATH\n"},
        cli_failure{"AnOption", [](const scratch_dir&) { return std::string("--help"); },
                    "quelmar: PATH: quelmar takes no options; give the path of an iPod's iTunesDB\n"
                    "error opening PATH\n"},
        // Refused before libgpod reads: it would block on a FIFO and read a device without end.
        cli_failure{"Fifo",
                    [](const scratch_dir& db) {
                        if (mkfifo((db / "iTunesDB").c_str(), 0644) != 0)
                            throw std::runtime_error("mkfifo failed");
                        return db / "iTunesDB";
                    },
                    "quelmar: PATH: is a FIFO, not a regular file\nerror opening PATH\n"},
        cli_failure{"DevZero", [](const scratch_dir&) { return std::string("/dev/zero"); },
                    "quelmar: PATH: is a device, not a regular file\nerror opening PATH\n"},
        cli_failure{"EmptyFile", [](const scratch_dir& db) { return file_with(db, {}); },
                    "quelmar: PATH: is empty, not an iTunesDB\nerror opening PATH\n"},
        cli_failure{"TextFile",
                    [](const scratch_dir& db) { return file_with(db, text("this is no iTunesDB\n")); },
                    "quelmar: PATH: libgpod could not read it as an iTunesDB\nerror opening PATH\n"},
        cli_failure{"WrongMagic",
                    [](const scratch_dir& db) {
                        return file_with(db, text("mhbx") + u32le({0x68, 0x68}) + bytes(0x5c, 0));
                    },
                    "quelmar: PATH: libgpod could not read it as an iTunesDB\nerror opening PATH\n"},
        cli_failure{"TruncatedDatabase",
                    [](const scratch_dir& db) {
                        if (!write_itunesdb(db / "whole", three_tracks))
                            throw std::runtime_error("writing the library failed");
                        bytes whole = read_file(db / "whole");
                        whole.resize(whole.size() / 2);
                        return file_with(db, whole);
                    },
                    "quelmar: PATH: libgpod could not read it as an iTunesDB\nerror opening PATH\n"},
        // libgpod refuses the whole database for a damaged "Play Counts" beside it.
        cli_failure{
            "DamagedPlayCounts",
            [](const scratch_dir& db) {
                if (!write_itunesdb(db / "iTunesDB", three_tracks))
                    throw std::runtime_error("writing the library failed");
                // Long enough to be read (libgpod skips one under 96 bytes), without the mhdp header.
                std::string lines;
                for (int i = 0; i < 5; ++i)
                    lines += "this is no Play Counts file\n";
                write_file(db / "Play Counts", text(lines));
                return db / "iTunesDB";
            },
            "libgpod: Error parsing recent playcounts\n"
            "quelmar: beside it: \"Play Counts\"; if one is damaged, libgpod refuses the whole database: "
            "move it aside and run again (the plays and ratings recorded on the iPod since its last sync "
            "are then left out)\n"
            "quelmar: PATH: libgpod could not read it as an iTunesDB\nerror opening PATH\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// Root reads every file, so this one is seen only as a user.
TEST(CommandLine, UnreadableDatabaseSaysPermissionDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    scratch_dir db, work;
    const std::string path = file_with(db, text("x"));
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const run_result r = quelmar({path}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + "quelmar: " + path + ": Permission denied\nerror opening " + path + "\n");
}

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
