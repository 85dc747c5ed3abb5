// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar, run in a fresh folder on databases written by libgpod's own writer.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

using ::PrintTo;  // rows print as their name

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

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The index of three_tracks, worked out by hand, without plays beside the database.
const bytes three_track_index = u32le({0x54434806, 172, 3, 0}) +
                                u32le({12, 12, 20, 12, 12, 20, 1999, 7, 128, 1, 1, 0, 0, 0}) +
                                u32le({20, 20, 12, 20, 28, 20, 0, 101, 320, 180000, 3, 0, 0, 0}) +
                                u32le({28, 12, 20, 28, 44, 12, 2001, 205, 192, 245, 1, 196, 0, 0});

// Tracks in the order of their numbers, with repeated tags, alike paths and play counts.
std::vector<track_spec> counted_tracks(int n)
{
    std::vector<track_spec> specs;
    seeded_numbers numbers(30);
    for (int i = 0; i < n; ++i) {
        const std::uint32_t r = numbers.next();
        char path[40];
        std::snprintf(path, sizeof path, ":iPod_Control:Music:F%02u:%06X.mp3", r % 20, r);
        specs.push_back({.title = "Song " + std::to_string(r % 300),
                         .artist = "Artist " + std::to_string(r % 40),
                         .album = "Album " + std::to_string(r % 90),
                         .genre = "Genre " + std::to_string(r % 12),
                         .ipod_path = path,
                         .year = static_cast<std::int32_t>(1960 + r % 60),
                         .track_nr = static_cast<std::int32_t>(r % 20),
                         .rating = 20 * (r % 6),
                         .playcount = r % 7});
    }
    return specs;
}

// A healthy "Play Counts" of `n` entries, one per track in database order: plays, last
// played, bookmark, rating.
bytes play_counts_for(std::uint32_t n)
{
    bytes counts = text("mhdp") + u32le({0x60, 0x10, n}) + bytes(0x60 - 16, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        counts = counts + u32le({i % 5, 0, 0, 20 * (i % 6)});
    return counts;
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
    EXPECT_EQ(read_file(work / "tagcache_idx.tcd"), three_track_index);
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

namespace {

// What a run says without failing: one line each, the status and the cache unchanged.
struct notice_case {
    const char* name;
    bool empty_library = false;  // no tracks, else three_tracks
    // A file put beside the database, of `companion_bytes` bytes of 'x' (or of
    // `companion_content`), and a second one of `second_bytes`.
    const char* companion = nullptr;
    std::size_t companion_bytes = 0;
    std::optional<bytes> companion_content = std::nullopt;
    const char* second_companion = nullptr;
    std::size_t second_bytes = 0;
    std::vector<std::string> more_args = {};
    const char* folder = nullptr;       // made in the work folder
    const char* also_folder = nullptr;  // a second one
    const char* file = nullptr;         // a regular file made in the work folder
    const char* run_in = "";            // below the work folder
    // Standard error after the banner; @DB stands for the database's folder, @CWD for the
    // folder the run is in.
    const char* expected;
};
class Notice : public ::testing::TestWithParam<notice_case> {};

}  // namespace

TEST_P(Notice, SaysWhatTheRunLeavesOutAndChangesNothing)
{
    const notice_case& c = GetParam();
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", c.empty_library ? std::vector<track_spec>{} : three_tracks));
    if (c.companion)
        write_file(db / c.companion,
                   c.companion_content ? *c.companion_content : bytes(c.companion_bytes, 'x'));
    if (c.second_companion)
        write_file(db / c.second_companion, bytes(c.second_bytes, 'x'));
    if (c.folder)
        std::filesystem::create_directories(work / c.folder);
    if (c.also_folder)
        std::filesystem::create_directories(work / c.also_folder);
    if (c.file)
        write_file(work / c.file, text("not a folder"));
    const std::string cwd = std::filesystem::canonical(work.path() / c.run_in).string();
    std::vector<std::string> args{db / "iTunesDB"};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    const run_result r = run_binary(QUELMAR_BIN, args, {cwd});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_progress);
    EXPECT_EQ(r.err, banner + replace_all(replace_all(replace_all(c.expected, "@DB", db.path().string()),
                                                      "@CWD", cwd),
                                          "@ROOT", std::filesystem::canonical(work.path()).string()));
    if (c.empty_library) {
        for (std::size_t kind = 0; kind < 6; ++kind)
            EXPECT_EQ(read_file(cwd + "/" + cache_files[kind]), magic + u32le({0, 0}));
        EXPECT_EQ(read_file(cwd + "/tagcache_idx.tcd"), magic + u32le({4, 0, 0}));
    } else {
        for (const auto& [name, content] : three_track_tag_files())
            EXPECT_EQ(read_file(cwd + "/" + name), content) << name;
        EXPECT_EQ(read_file(cwd + "/tagcache_idx.tcd"), three_track_index);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Notice,
    ::testing::Values(
        notice_case{.name = "EmptyLibrary",
                    .empty_library = true,
                    .expected = "quelmar: the database holds no tracks: the cache written is empty\n"},
        // The output folder given after the database is not made: the cache goes here.
        notice_case{
            .name = "OneArgumentAfterTheFirst",
            .more_args = {"out"},
            .expected =
                "quelmar: ignoring out: quelmar takes the iTunesDB alone and writes the cache into the "
                "current directory, @CWD\n"},
        // libgpod reads the first play-count file there is and no other: only it is named.
        notice_case{
            .name = "ShortPlayCountsBesideShortITunesStats",
            .companion = "Play Counts",
            .companion_bytes = 50,
            .second_companion = "iTunesStats",
            .second_bytes = 5,
            .expected = "quelmar: @DB/Play Counts: 50 bytes, shorter than its 96-byte header; libgpod "
                        "skips it, so the plays and ratings it holds are left out\n"},
        // A header alone is whole: libgpod reads it, and it holds no plays.
        notice_case{.name = "PlayCountsOfItsHeaderAlone",
                    .companion = "Play Counts",
                    .companion_content = text("mhdp") + u32le({0x60, 0x10, 0}) + bytes(0x60 - 16, 0),
                    .expected = ""},
        // Only a folder named iPod_Control makes the iPod's root.
        notice_case{.name = "AFileNamedIPodControl", .file = "iPod_Control", .expected = ""},
        notice_case{
            .name = "ArgumentsAfterTheFirst",
            .more_args = {"out", "--also"},
            .expected = "quelmar: ignoring out --also: quelmar takes the iTunesDB alone and writes the "
                        "cache into the current directory, @CWD\n"},
        // libgpod skips these without a word; the cache is the one without them.
        notice_case{
            .name = "EmptyPlayCounts",
            .companion = "Play Counts",
            .expected = "quelmar: @DB/Play Counts: empty; libgpod skips it, so the plays and ratings it "
                        "holds are left out\n"},
        notice_case{
            .name = "ShortPlayCounts",
            .companion = "Play Counts",
            .companion_bytes = 50,
            .expected = "quelmar: @DB/Play Counts: 50 bytes, shorter than its 96-byte header; libgpod "
                        "skips it, so the plays and ratings it holds are left out\n"},
        notice_case{.name = "ShortITunesStats",
                    .companion = "iTunesStats",
                    .companion_bytes = 5,
                    .expected = "quelmar: @DB/iTunesStats: 5 bytes, shorter than its 6-byte header; libgpod "
                                "skips it, so the plays and ratings it holds are left out\n"},
        notice_case{.name = "EmptyPlayCountsPlist",
                    .companion = "PlayCounts.plist",
                    .expected = "quelmar: @DB/PlayCounts.plist: empty; libgpod skips it, so the plays and "
                                "ratings it holds are left out\n"},
        notice_case{
            .name = "RunAtTheIPodsRoot",
            .folder = "iPod_Control",
            .expected =
                "quelmar: the current directory, @CWD, is the iPod's root: the firmware reads its "
                "cache from its own folder; run quelmar in the hidden folder of the firmware at the "
                "iPod's root, next to iPod_Control; the seven files written here (tagcache_*.tcd) can be "
                "removed\n"},
        // The firmware's folder, the one hidden folder at the root, is named; the notice
        // comes last, where the progress lines do not scroll it away.
        notice_case{
            .name = "RunAtTheIPodsRootBesideTheFirmwaresFolder",
            .empty_library = true,
            .folder = "iPod_Control",
            .also_folder = ".firmware",
            .expected = "quelmar: the database holds no tracks: the cache written is empty\n"
                        "quelmar: the current directory, @CWD, is the iPod's root: the firmware reads its "
                        "cache from its own folder; run quelmar in the hidden folder of the firmware at the "
                        "iPod's root, next to iPod_Control: @CWD/.firmware; the seven files written here "
                        "(tagcache_*.tcd) can be "
                        "removed\n"},
        notice_case{
            .name = "RunInsideIPodControlBesideTheFirmwaresFolder",
            .folder = "iPod_Control/iTunes",
            .also_folder = ".firmware",
            .run_in = "iPod_Control/iTunes",
            .expected = "quelmar: the current directory, @CWD, is inside iPod_Control: the firmware reads "
                        "its cache from its own folder; run quelmar in the hidden folder of the firmware at "
                        "the iPod's root, next to iPod_Control: @ROOT/.firmware; the seven files written "
                        "here (tagcache_*.tcd) can be "
                        "removed\n"},
        notice_case{
            .name = "RunInsideIPodControl",
            .folder = "iPod_Control/iTunes",
            .run_in = "iPod_Control/iTunes",
            .expected =
                "quelmar: the current directory, @CWD, is inside iPod_Control: the firmware reads "
                "its cache from its own folder; run quelmar in the hidden folder of the firmware at "
                "the iPod's root, next to iPod_Control; the seven files written here (tagcache_*.tcd) can be "
                "removed\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// A cache written on another file system than the iPod's never reaches the firmware: said
// once, the status kept. A copy of the database elsewhere says nothing.
TEST(EndToEnd, ACacheOffTheIPodThatHoldsTheDatabaseIsNamed)
{
    scratch_dir ipod;
    std::filesystem::create_directories(ipod / "iPod_Control/iTunes");
    ASSERT_TRUE(write_itunesdb(ipod / "iPod_Control/iTunes/iTunesDB", three_tracks));
    std::string other = "/dev/shm/quelmar-test-XXXXXX";  // a tmpfs of its own
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    struct stat a = {};
    struct stat b = {};
    ASSERT_EQ(stat(ipod.path().c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) {
        std::filesystem::remove_all(other);
        GTEST_SKIP() << "the temporary folder and /dev/shm are one file system";
    }
    const run_result r = run_binary(QUELMAR_BIN, {ipod / "iPod_Control/iTunes/iTunesDB"}, {other});
    std::filesystem::copy_file(ipod / "iPod_Control/iTunes/iTunesDB", ipod / "iTunesDB");
    std::filesystem::create_directory(other + "/copy");
    const run_result copied = run_binary(QUELMAR_BIN, {ipod / "iTunesDB"}, {other + "/copy"});
    // A folder whose name only ends in iPod_Control is no iPod's.
    std::filesystem::create_directories(ipod / "MyiPod_Control/iTunes");
    std::filesystem::copy_file(ipod / "iTunesDB", ipod / "MyiPod_Control/iTunes/iTunesDB");
    std::filesystem::create_directory(other + "/mine");
    const run_result mine =
        run_binary(QUELMAR_BIN, {ipod / "MyiPod_Control/iTunes/iTunesDB"}, {other + "/mine"});
    std::filesystem::remove_all(other);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + "quelmar: the cache goes to " + other +
                         ", which is not on the iPod that holds the iTunesDB: the firmware reads the cache "
                         "only from its own folder on the iPod\n");
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.err, banner);
    EXPECT_EQ(mine.status, 0);
    EXPECT_EQ(mine.err, banner);
}

// The mistakes people make first, each with what quelmar says about it: the cause (and a
// hint) above the unchanged last line.
struct cli_failure {
    const char* name;
    // Arranges the mistake in `db` and returns the argument given, or "" for none.
    std::string (*arrange)(const scratch_dir& db);
    // Standard error after the banner; "PATH" stands for the argument, "FOLDER" for `db`.
    const char* expected;
    // An argument given before it, when not nullptr.
    const char* first = nullptr;
    bool loads = true;  // "Loading iTunesDB" is printed
};
class CommandLineFailure : public ::testing::TestWithParam<cli_failure> {};

// A library of 600 tracks, cut short after `bytes`, with a healthy "Play Counts" beside it.
std::string cut_short(const scratch_dir& db, std::size_t bytes_kept)
{
    if (!write_itunesdb(db / "iTunesDB", counted_tracks(600)))
        throw std::runtime_error("writing the library failed");
    bytes whole = read_file(db / "iTunesDB");
    if (whole.size() <= bytes_kept)
        throw std::runtime_error("the library is too small to cut");
    whole.resize(bytes_kept);
    write_file(db / "iTunesDB", whole);
    write_file(db / "Play Counts", play_counts_for(600));
    return db / "iTunesDB";
}

// libgpod's own reason follows the cause, its numbers as seeks_as_n leaves them.
constexpr const char* damaged_lines =
    "quelmar: the database is damaged or cut short: sync the iPod again with the desktop program\n"
    "quelmar: PATH: libgpod could not read it as an iTunesDB: Illegal seek to offset N (length L) in file "
    "'PATH'.\nerror opening PATH\n";

// A file that does not begin as an iTunesDB: libgpod leaves no reason, quelmar names it.
constexpr const char* not_a_database_lines =
    "quelmar: it is not an iTunesDB: give the iPod's database, .../iPod_Control/iTunes/iTunesDB\n"
    "quelmar: PATH: libgpod could not read it as an iTunesDB\nerror opening PATH\n";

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

// An iTunesCDB, as iTunes writes for later nanos: libgpod's database with its header's
// compression flag (byte 0xA8) set. Its records are left as they are: no check reads them.
std::string compressed_database(const scratch_dir& db, bool beside_an_itunesdb)
{
    if (!write_itunesdb(db / "iTunesDB", three_tracks))
        throw std::runtime_error("writing the library failed");
    bytes content = read_file(db / "iTunesDB");
    content.at(0xA8) = 1;
    write_file(db / "iTunesCDB", content);
    if (!beside_an_itunesdb)
        std::filesystem::remove(db / "iTunesDB");
    return db / "iTunesCDB";
}

TEST_P(CommandLineFailure, SaysWhyAndEndsInTheUsualLine)
{
    const cli_failure& c = GetParam();
    scratch_dir db, work;
    const std::string arg = c.arrange(db);
    std::vector<std::string> args;
    if (c.first)
        args.push_back(c.first);
    if (!arg.empty())
        args.push_back(arg);
    const run_result r = quelmar(args, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, args.empty() || !c.loads ? "" : "Loading iTunesDB\n");
    EXPECT_EQ(seeks_as_n(r.err),
              banner + replace_all(replace_all(c.expected, "PATH", arg), "FOLDER", db.path().string()));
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
        // A path's control bytes reach the terminal escaped, in every line that shows it.
        cli_failure{"MissingFileAtAControlByte",
                    [](const scratch_dir& db) { return db / "no\x1b[31mred/iTunesDB"; },
                    "quelmar: FOLDER/no\\x1b[31mred/iTunesDB: No such file or directory\n"
                    "error opening FOLDER/no\\x1b[31mred/iTunesDB\n"},
        // A C1 control (the one-character CSI) and a byte that is not UTF-8 too.
        cli_failure{"MissingFileAtAC1ControlAndAByteNotUtf8",
                    [](const scratch_dir& db) {
                        return db / "no\xc2\x9b"
                                    "31m\xffred/iTunesDB";
                    },
                    "quelmar: FOLDER/no\\xc2\\x9b31m\\xffred/iTunesDB: No such file or directory\n"
                    "error opening FOLDER/no\\xc2\\x9b31m\\xffred/iTunesDB\n"},
        cli_failure{
            "TextFileAtAControlByte",
            [](const scratch_dir& db) {
                write_file(db / "i\x1b]0;x\aTunesDB", text("this is no iTunesDB\n"));
                return db / "i\x1b]0;x\aTunesDB";
            },
            "quelmar: it is not an iTunesDB: give the iPod's database, .../iPod_Control/iTunes/iTunesDB\n"
            "quelmar: FOLDER/i\\x1b]0;x\\x07TunesDB: libgpod could not read it as an iTunesDB\n"
            "error opening FOLDER/i\\x1b]0;x\\x07TunesDB\n"},
        // Named before anything else: quelmar would use no argument as meant.
        cli_failure{
            .name = "AnOption",
            .arrange = [](const scratch_dir&) { return std::string("--help"); },
            .expected = "quelmar: PATH: quelmar takes no options; give the path of an iPod's iTunesDB\n"
                        "error opening PATH\n",
            .loads = false},
        cli_failure{.name = "AnOptionBeforeTheDatabase",
                    .arrange =
                        [](const scratch_dir& db) {
                            if (!write_itunesdb(db / "iTunesDB", three_tracks))
                                throw std::runtime_error("writing the library failed");
                            return db / "iTunesDB";
                        },
                    .expected = "quelmar: -v: quelmar takes no options; run quelmar PATH\nerror opening -v\n",
                    .first = "-v",
                    .loads = false},
        cli_failure{.name = "AnEmptyPath",
                    .arrange = [](const scratch_dir&) { return std::string(); },
                    .expected = "quelmar: the database's path is empty: give the path of an iPod's iTunesDB\n"
                                "error opening \n",
                    .first = "",
                    .loads = false},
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
        // libgpod's file reader takes the compressed form for damage, and the next sync writes
        // the same: named as what it is, with the uncompressed database beside it where one is.
        cli_failure{"CompressedDatabase",
                    [](const scratch_dir& db) { return compressed_database(db, false); },
                    "quelmar: PATH: is a compressed iTunesDB (an iTunesCDB, as iTunes writes for later iPod "
                    "nanos), a form that libgpod's file reader does not read\nerror opening PATH\n"},
        cli_failure{"CompressedDatabaseBesideAnITunesDB",
                    [](const scratch_dir& db) { return compressed_database(db, true); },
                    "quelmar: give FOLDER/iTunesDB, the uncompressed database beside it\n"
                    "quelmar: PATH: is a compressed iTunesDB (an iTunesCDB, as iTunes writes for later iPod "
                    "nanos), a form that libgpod's file reader does not read\nerror opening PATH\n"},
        cli_failure{"EmptyFile", [](const scratch_dir& db) { return file_with(db, {}); },
                    "quelmar: PATH: is empty, not an iTunesDB\nerror opening PATH\n"},
        cli_failure{"TextFile",
                    [](const scratch_dir& db) { return file_with(db, text("this is no iTunesDB\n")); },
                    not_a_database_lines},
        cli_failure{"WrongMagic",
                    [](const scratch_dir& db) {
                        return file_with(db, text("mhbx") + u32le({0x68, 0x68}) + bytes(0x5c, 0));
                    },
                    not_a_database_lines},
        // The magic of a database written on a big-endian machine: an iTunesDB, damaged.
        cli_failure{
            "ByteSwappedMagic",
            [](const scratch_dir& db) {
                return file_with(db, text("dbhm") + u32le({0x68, 0x68}) + bytes(0x5c, 0));
            },
            "quelmar: the database is damaged or cut short: sync the iPod again with the desktop "
            "program\nquelmar: PATH: libgpod could not read it as an iTunesDB: Illegal seek to offset N "
            "(length L) in file 'PATH'.\nerror opening PATH\n"},
        cli_failure{"TruncatedDatabase",
                    [](const scratch_dir& db) {
                        if (!write_itunesdb(db / "whole", three_tracks))
                            throw std::runtime_error("writing the library failed");
                        bytes whole = read_file(db / "whole");
                        whole.resize(whole.size() / 2);
                        return file_with(db, whole);
                    },
                    damaged_lines},
        // Cut short beside a healthy "Play Counts": the database alone is refused too, so the
        // plays are not to blame, and moving them aside would lose them.
        cli_failure{"CutAt100000BesidePlayCounts",
                    [](const scratch_dir& db) { return cut_short(db, 100000); }, damaged_lines},
        cli_failure{"CutAt1000BesidePlayCounts", [](const scratch_dir& db) { return cut_short(db, 1000); },
                    damaged_lines},
        cli_failure{"CutAt20BesidePlayCounts", [](const scratch_dir& db) { return cut_short(db, 20); },
                    damaged_lines},
        // libgpod refuses the whole database for a damaged "Play Counts" beside it, and
        // loads it alone.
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
            // The database loads alone: "Play Counts" is named for certain, with libgpod's reason.
            "libgpod: Error parsing recent playcounts\n"
            "quelmar: move \"Play Counts\" aside and run again (the plays and ratings recorded on the iPod "
            "since its last sync are then left out)\n"
            "quelmar: PATH: libgpod refuses it with \"Play Counts\" beside it, and reads it without: Not a "
            "Play "
            "Counts file: 'FOLDER/Play Counts' (missing mhdp header).\nerror opening PATH\n"},
        // Not the hint to move it aside: the database is beside it.
        cli_failure{"PlayCountsGivenAsTheDatabase",
                    [](const scratch_dir& db) {
                        if (!write_itunesdb(db / "iTunesDB", three_tracks))
                            throw std::runtime_error("writing the library failed");
                        write_file(db / "Play Counts", bytes(200, 'x'));
                        return db / "Play Counts";
                    },
                    "libgpod: Error parsing recent playcounts\n"
                    "quelmar: give FOLDER/iTunesDB: \"Play Counts\" is a file that libgpod reads beside the "
                    "iTunesDB, not the database\n"
                    "quelmar: PATH: libgpod could not read it as an iTunesDB: Not a Play Counts file: 'PATH' "
                    "(missing mhdp header).\nerror opening PATH\n"}),
    [](const auto& i) { return std::string(i.param.name); });

namespace {

// A file that libgpod opens beside the database, as a FIFO or a directory.
struct in_the_way_case {
    std::string name, companion;
    bool fifo;
};
class CompanionInTheWay : public ::testing::TestWithParam<in_the_way_case> {};
void PrintTo(const in_the_way_case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<in_the_way_case> companions_in_the_way()
{
    std::vector<in_the_way_case> rows;
    for (const std::string companion :
         {"Play Counts", "iTunesStats", "PlayCounts.plist", "OTGPlaylistInfo", "OTGPlaylistInfo_1"})
        for (const bool fifo : {true, false}) {
            std::string name = std::string(fifo ? "FifoAt" : "DirectoryAt") + companion;
            std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
            rows.push_back({name, companion, fifo});
        }
    return rows;
}

}  // namespace

// Found before the load, and named: libgpod would wait for ever on a FIFO without a writer
// and reads a directory as a damaged file, so that the database was blamed.
TEST_P(CompanionInTheWay, IsNamedBeforeTheLoad)
{
    const in_the_way_case& c = GetParam();
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    // libgpod reads "OTGPlaylistInfo_1" only after "OTGPlaylistInfo".
    if (c.companion == "OTGPlaylistInfo_1")
        write_file(db / "OTGPlaylistInfo", {});
    const std::string path = db / c.companion;
    ASSERT_EQ(c.fifo ? mkfifo(path.c_str(), 0644) : mkdir(path.c_str(), 0755), 0);
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    const bool waits = c.fifo && c.companion.starts_with("OTG");
    EXPECT_EQ(r.err,
              banner + "quelmar: move \"" + c.companion +
                  "\" away from the iTunesDB and run again: libgpod reads a file of that name beside it\n"
                  "quelmar: " +
                  path + ": is " + (c.fifo ? "a FIFO" : "a directory") +
                  ", not a regular file that libgpod can read" +
                  (waits ? " (it would wait on it for ever)" : "") + "\nerror opening " + db.path().string() +
                  "/iTunesDB\n");
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Companions, CompanionInTheWay, ::testing::ValuesIn(companions_in_the_way()),
                         [](const auto& i) { return i.param.name; });

// A name that libgpod does not look at stays out of it: the play-count files after the first
// there is, an OTG file after a gap.
TEST(EndToEnd, ACompanionNameThatLibgpodPassesOverIsNoMatter)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    write_file(db / "iTunesStats", {});
    ASSERT_EQ(mkfifo((db / "PlayCounts.plist").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((db / "OTGPlaylistInfo_1").c_str(), 0755), 0);
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A current folder removed (or its device unmounted) under the shell: named by the path
// the kernel still knows, with why nothing could be created there.
TEST(EndToEnd, ACurrentFolderThatNoLongerExistsIsNamed)
{
    scratch_dir db, parent;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    const std::string work = parent / "work";
    std::filesystem::create_directory(work);
    run_options options{work};
    options.wrapper = {"/usr/bin/env"};  // the shell, never under valgrind
    const run_result r = run_binary(
        "sh", {"-c", "rmdir \"$PWD\" && exec \"$0\" \"$1\"", QUELMAR_BIN, db / "iTunesDB"}, options);
    EXPECT_EQ(r.status, 1);
    // As the kernel knows it: links resolved.
    const std::string shown = std::filesystem::canonical(parent.path()).string() + "/work";
    EXPECT_EQ(r.err,
              banner + "quelmar: " + shown +
                  " no longer exists (removed, or its device unmounted, while the shell or quelmar stood in "
                  "it): mount the iPod again, cd into the firmware's folder and run quelmar again\n"
                  "quelmar: cannot create tagcache_0.tcd.tmp in " +
                  shown + ": No such file or directory\nerror opening tagcache_0.tcd for output\n");
    EXPECT_FALSE(std::filesystem::exists(work));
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

namespace {

struct id_library {
    const char* name;
    std::vector<track_spec> tracks;
    std::vector<std::vector<std::size_t>> playlists = {};
    bool play_counts = false;  // a "Play Counts" of one entry per track beside the database
};
class WithoutIds : public ::testing::TestWithParam<id_library> {};

}  // namespace

// The ids that quelmar gives to tracks without one never reach the cache.
TEST_P(WithoutIds, TheCacheIsTheSameAsWithIds)
{
    const id_library& c = GetParam();
    std::map<std::string, bytes> caches[2];
    for (const track_ids ids : {track_ids::written, track_ids::zeroed}) {
        scratch_dir db, work;
        ASSERT_TRUE(write_itunesdb(db / "iTunesDB", c.tracks, c.playlists, ids));
        if (c.play_counts)
            write_file(db / "Play Counts", play_counts_for(static_cast<std::uint32_t>(c.tracks.size())));
        const run_result r = quelmar({db / "iTunesDB"}, work);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, banner);
        for (const std::string& name : cache_files)
            caches[ids == track_ids::zeroed][name] = read_file(work / name);
    }
    for (const std::string& name : cache_files)
        EXPECT_EQ(caches[0][name], caches[1][name]) << name;
}

INSTANTIATE_TEST_SUITE_P(Libraries, WithoutIds,
                         ::testing::Values(id_library{"ThreeTracks", three_tracks},
                                           id_library{.name = "ThousandTracksPlaylistsAndPlayCounts",
                                                      .tracks = counted_tracks(1000),
                                                      .playlists = {{0, 999, 500}, {3, 2, 1}},
                                                      .play_counts = true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The definition is quelmar's, in a static library: a build with -fvisibility=hidden or
// -Wl,--exclude-libs,ALL would keep it out of the dynamic symbol table, and libgpod would
// bind to its own. It stands there as a function quelmar defines, of default visibility.
TEST(WithoutIdsSidestep, QuelmarExportsItsItdbTrackAdd)
{
    scratch_dir out;
    run_options options{out.path().string()};
    options.wrapper = {"/usr/bin/env"};  // readelf itself, never under valgrind
    const run_result r = run_binary("readelf", {"--dyn-syms", "--wide", QUELMAR_BIN}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    bool exported = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, value, size, type, bind, visibility, section, name;
        fields >> number >> value >> size >> type >> bind >> visibility >> section >> name;
        if (name == "itdb_track_add")
            exported = type == "FUNC" && bind == "GLOBAL" && visibility == "DEFAULT" && section != "UND";
    }
    EXPECT_TRUE(exported) << r.out;
}

// The sidestep works only while libgpod's parser calls itdb_track_add through its PLT and
// the dynamic linker binds that call to quelmar's: a libgpod linked -Bsymbolic or with LTO
// would call its own, and the load would be quadratic again without another sign.
TEST(WithoutIdsSidestep, LibgpodsParserCallsQuelmarsItdbTrackAdd)
{
    scratch_dir db, work, trace;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks, {}, track_ids::zeroed));
    run_options options{work.path().string()};
    options.wrapper = {"/usr/bin/env"};  // the program itself, never under valgrind
    options.env = {"LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + trace / "ld"};
    const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bindings;
    for (const std::string& name : trace.entries())
        for (const unsigned char c : read_file(trace / name))
            bindings += static_cast<char>(c);
    const std::string quelmar_bin = std::filesystem::canonical(QUELMAR_BIN).string();
    EXPECT_NE(bindings.find("libgpod.so.4 [0] to " + quelmar_bin + " [0]: normal symbol `itdb_track_add'"),
              std::string::npos)
        << bindings.substr(0, 2000);
}
