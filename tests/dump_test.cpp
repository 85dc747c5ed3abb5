// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar-dump on caches that quelmar wrote, whole and damaged.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

// The converter's three-track library, with a tab in the title that the dump escapes.
const std::vector<track_spec> library = [] {
    std::vector<track_spec> tracks = three_tracks;
    tracks[2].title = "Tab\there";
    return tracks;
}();

run_result dump(const std::vector<std::string>& args, const std::string& cwd = "/")
{
    return run_binary(QUELMAR_DUMP_BIN, args, {cwd});
}

// A folder holding the cache quelmar writes for `library`.
struct converted {
    scratch_dir db, cache;
    converted()
    {
        EXPECT_TRUE(write_itunesdb(db / "iTunesDB", library));
        EXPECT_EQ(run_binary(QUELMAR_BIN, {db / "iTunesDB"}, {cache.path().string()}).status, 0);
    }
};

}  // namespace

TEST(Dump, EveryTrackComesBackWithTheCachesTransformations)
{
    converted c;
    const run_result r = dump({c.cache.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Path order; '/' paths; " " for the absent title; seconds, one play at least and the
    // play time for rated tracks; milliseconds for the unrated one; a tab shown as \t.
    EXPECT_EQ(r.out, "0\t/M/F0/a.mp3\t \t\tX\tRock\tCc\t1999\t7\t128\t1\t1\t0\n"
                     "1\t/M/F1/a.mp3\tTab\\there\tA\tY\tPop\tCc\t0\t101\t320\t180000\t3\t0\n"
                     "2\t/M/F1/b.mp3\tZed\tB\tX\tRock\t\t2001\t205\t192\t245\t1\t196\n");
}

TEST(Dump, ReadsTheCurrentDirectoryByDefaultAndCheckPrintsOnlyTheResult)
{
    converted c;
    const run_result whole = dump({}, c.cache.path().string());
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 3);
    const run_result checked = dump({"--check"}, c.cache.path().string());
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, ".: tag cache is whole, 3 tracks\n");
    EXPECT_EQ(checked.err, "");
}

TEST(Dump, EmptyLibrary)
{
    scratch_dir db, cache;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", {}));
    ASSERT_EQ(run_binary(QUELMAR_BIN, {db / "iTunesDB"}, {cache.path().string()}).status, 0);
    const run_result r = dump({"--check", cache.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, cache.path().string() + ": tag cache is whole, 0 tracks\n");
}

// An absent title is written as " " but sorts as "": the absent ones come first, among
// the empty ones, and a real " " after them. The check takes each " " as whichever keeps
// the order, so the converter's own order passes.
TEST(Dump, AbsentTitlesSortAsEmptyAndRealSpacesAfterThem)
{
    scratch_dir db, cache;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", {{.title = "!", .ipod_path = ":a"},
                                                 {.title = " ", .ipod_path = ":b"},
                                                 {.ipod_path = ":c"},
                                                 {.title = "  ", .ipod_path = ":d"},
                                                 {.ipod_path = ":e"}}));
    ASSERT_EQ(run_binary(QUELMAR_BIN, {db / "iTunesDB"}, {cache.path().string()}).status, 0);
    // Sorted: absent (c), absent (e), " " (b), "  " (d), "!" (a).
    const bytes expected = u32le({0x54434806, 40, 5}) + bytes{4, 0, 2, 0, ' ', 0, 0, 0} +
                           bytes{4, 0, 4, 0, ' ', 0, 0, 0} + bytes{4, 0, 1, 0, ' ', 0, 0, 0} +
                           bytes{4, 0, 3, 0, ' ', ' ', 0, 0} + bytes{4, 0, 0, 0, '!', 0, 0, 0};
    EXPECT_EQ(read_file(cache / "tagcache_3.tcd"), expected);
    const run_result r = dump({"--check", cache.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, cache.path().string() + ": tag cache is whole, 5 tracks\n");
}

// Each mistake named on the first line, then the usage and the way to help, status 2.
TEST(Dump, UsageErrors)
{
    const std::string program = QUELMAR_DUMP_BIN;
    const struct {
        std::vector<std::string> args;
        std::string first_line;  // "" for none before the usage
    } cases[] = {
        {{"--chek"}, program + ": unrecognized option '--chek'\n"},
        {{"--he"}, program + ": option '--he' is ambiguous; possibilities: '--header' '--help'\n"},
        {{"--check=yes"}, program + ": option '--check' doesn't allow an argument\n"},
        {{"-c"}, program + ": invalid option -- 'c'\n"},
        {{"a", "b"}, program + ": extra operand 'b'\n"},
        {{"--", "a", "--check"}, program + ": extra operand '--check'\n"},
        {{""}, program + ": DIR is empty: give a folder, or none for the current directory\n"},
        {{"--check", ""}, program + ": DIR is empty: give a folder, or none for the current directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const run_result r = dump(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.first_line + "usage: " + program + " [--check] [--header] [DIR]\nTry '" + program +
                             " --help' for more information.\n");
    }
}

// An option may be shortened while it names one; a DIR that is not there says so.
TEST(Dump, AbbreviatedOptionsAndAMissingFolder)
{
    converted c;
    const run_result checked = dump({"--che", c.cache.path().string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, c.cache.path().string() + ": tag cache is whole, 3 tracks\n");

    const std::string missing = c.cache / "nothing-here";
    const run_result none = dump({missing});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "quelmar-dump: " + missing + ": No such file or directory\n");
    const std::string file = c.cache / "tagcache_0.tcd";
    const run_result not_folder = dump({"--check", file});
    EXPECT_EQ(not_folder.status, 1);
    EXPECT_EQ(not_folder.err, "quelmar-dump: " + file + ": Not a directory\n");
}

// The line of column names: asked for with --header, and on by itself on a terminal
// (script(1) gives the dump one), but not in a pipe.
TEST(Dump, HeaderLineOnATerminalOrWhenAskedFor)
{
    converted c;
    // The header says the units that the format gives a rated track and an unrated one.
    const std::string names = "entry\tpath\ttitle\tartist\talbum\tgenre\tcomposer\tyear\ttrack\tbitrate\t"
                              "length (ms, s if rated)\tplays (at least 1 if rated)\tplaytime\n";
    const run_result piped = dump({c.cache.path().string()});
    EXPECT_EQ(piped.out.substr(0, 2), "0\t");
    const run_result asked = dump({"--header", c.cache.path().string()});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, names + piped.out);
    run_options on_a_terminal{c.cache.path().string()};
    // As `script -qec "quelmar-dump ." /dev/null`.
    on_a_terminal.wrapper = {"script", "-qec"};
    const run_result terminal =
        run_binary(std::string(QUELMAR_DUMP_BIN) + " .", {"/dev/null"}, on_a_terminal);
    EXPECT_EQ(terminal.status, 0);
    // The terminal turns each "\n" into "\r\n".
    std::string out = terminal.out;
    std::erase(out, '\r');
    EXPECT_EQ(out, names + piped.out);
}

// "--" ends the options: a DIR that begins with '-' is a DIR. A folder without any of the
// seven files holds no tag cache, which is said as such.
TEST(Dump, EndOfOptionsAndNoCache)
{
    converted c;
    const std::filesystem::path dashed = c.cache.path() / "-cache";
    std::filesystem::create_directory(dashed);
    for (const std::string& name : cache_files)
        std::filesystem::copy_file(c.cache.path() / name, dashed / name);
    run_options inside{c.cache.path().string()};
    const run_result r = run_binary(QUELMAR_DUMP_BIN, {"--check", "--", "-cache"}, inside);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-cache: tag cache is whole, 3 tracks\n");

    scratch_dir empty;
    const run_result none = dump({empty.path().string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "quelmar-dump: no tag cache in " + empty.path().string() +
                            ": a cache belongs in the firmware's folder, hidden at the iPod's root next to "
                            "iPod_Control (ls -a shows it)\n");
}

// A cache at an iPod's root older than that iPod's iTunesDB is named as stale, with or
// without --check; the status is the cache's own. One written after it is not.
TEST(Dump, ACacheOlderThanTheIPodsDatabaseIsNamed)
{
    scratch_dir ipod;
    std::filesystem::create_directories(ipod / "iPod_Control/iTunes");
    std::filesystem::create_directory(ipod / ".firmware");
    const std::string database = ipod / "iPod_Control/iTunes/iTunesDB";
    ASSERT_TRUE(write_itunesdb(database, library));
    ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, {ipod / ".firmware"}).status, 0);
    const run_result fresh = dump({"--check", ipod / ".firmware"});
    EXPECT_EQ(fresh.status, 0);
    EXPECT_EQ(fresh.err, "");

    // A sync after the run: the database is newer than the cache, by seconds or by 0.4 s
    // within one second; or plays recorded on the iPod after it, in the play-count file
    // that libgpod reads beside the database.
    const std::string index = ipod / ".firmware/tagcache_idx.tcd";
    const auto written = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(index)) +
                         std::chrono::milliseconds(100);
    const std::string plays = ipod / "iPod_Control/iTunes/Play Counts";
    const struct {
        const char* name;
        std::string file;
        std::chrono::milliseconds later;
        const char* what;
    } changes[] = {{"a sync", database, std::chrono::seconds(5), "the iTunesDB"},
                   {"a sync in the same second", database, std::chrono::milliseconds(400), "the iTunesDB"},
                   {"plays", plays, std::chrono::seconds(5), "\"Play Counts\" beside the iTunesDB"}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        std::filesystem::last_write_time(index, written);
        std::filesystem::last_write_time(database, written);
        if (!std::filesystem::exists(plays))
            write_file(plays, text("mhdp") + u32le({0x60, 0x10, 0}) + bytes(0x60 - 16, 0));
        std::filesystem::last_write_time(plays, written);
        EXPECT_EQ(dump({"--check", ipod / ".firmware"}).err, "");
        std::filesystem::last_write_time(change.file, written + change.later);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", ipod / ".firmware"},
                                                     std::vector<std::string>{ipod / ".firmware"}}) {
            const run_result r = dump(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, std::string("quelmar-dump: ") + change.what +
                                 " was changed after this cache was written: run quelmar again\n");
            EXPECT_FALSE(r.out.empty());
        }
    }
}

// A whole cache where no firmware reads it, the iPod's root or inside iPod_Control, is named
// as such, as quelmar names it, with the firmware's folder; the status stays 0.
TEST(Dump, ACacheWhereNoFirmwareReadsItIsNamed)
{
    scratch_dir ipod;
    std::filesystem::create_directories(ipod / "iPod_Control/iTunes");
    std::filesystem::create_directory(ipod / ".firmware");
    const std::string root = std::filesystem::canonical(ipod.path()).string();
    const std::string database = ipod / "iPod_Control/iTunes/iTunesDB";
    ASSERT_TRUE(write_itunesdb(database, three_tracks));
    const std::string instead =
        ": the firmware reads its cache from its own folder; run quelmar in the hidden "
        "folder of the firmware at the iPod's root, next to iPod_Control: " +
        root + "/.firmware\n";
    const struct {
        std::string folder, what;
    } places[] = {{root, "is the iPod's root"}, {root + "/iPod_Control/iTunes", "is inside iPod_Control"}};
    for (const auto& place : places) {
        SCOPED_TRACE(place.folder);
        run_options in_place{place.folder};
        ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, in_place).status, 0);
        const run_result r = dump({"--check", place.folder});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, place.folder + ": tag cache is whole, 3 tracks\n");
        EXPECT_EQ(r.err, "quelmar-dump: " + place.folder + " " + place.what + instead);
    }
    // A DIR relative to the current directory is named absolute, as the run names it.
    const run_result relative = run_binary(QUELMAR_DUMP_BIN, {"--check", "iPod_Control/iTunes"}, {root});
    EXPECT_EQ(relative.out, "iPod_Control/iTunes: tag cache is whole, 3 tracks\n");
    EXPECT_EQ(relative.err,
              "quelmar-dump: " + root + "/iPod_Control/iTunes is inside iPod_Control" + instead);
    // Two hidden folders at the root: which is the firmware's is not known, so none is named.
    std::filesystem::create_directory(ipod / ".other");
    EXPECT_EQ(dump({"--check", root}).err,
              "quelmar-dump: " + root +
                  " is the iPod's root: the firmware reads its cache from its own "
                  "folder; run quelmar in the hidden folder of the firmware at the "
                  "iPod's root, next to iPod_Control\n");
    std::filesystem::remove(ipod / ".other");
    ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, {root + "/.firmware"}).status, 0);
    EXPECT_EQ(dump({"--check", root + "/.firmware"}).err, "");
}

// A folder without a cache: what a run cut short left in the firmware's folder (here a run
// killed as it opened the master index), the firmware's folder empty, the iPod's root.
TEST(Dump, NoCacheSaysWhatIsLeftAndWhereTheCacheBelongs)
{
    scratch_dir ipod;
    std::filesystem::create_directories(ipod / "iPod_Control/iTunes");
    std::filesystem::create_directory(ipod / ".firmware");
    const std::string root = std::filesystem::canonical(ipod.path()).string(), firmware = root + "/.firmware";
    const std::string database = root + "/iPod_Control/iTunes/iTunesDB";
    ASSERT_TRUE(write_itunesdb(database, three_tracks));
    run_options killed{firmware};
    killed.wrapper = {
        "strace", "-o", "/dev/null", "-P", "tagcache_idx.tcd.tmp", "-e", "inject=openat:signal=SIGKILL"};
    ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, killed).status, 137);
    const struct {
        const char* name;
        std::string folder, err;
    } cases[] = {
        {"staged files alone", firmware,
         "quelmar-dump: no tag cache in " + firmware +
             ", only what a run of quelmar that was cut short (a full device, an unplug) left there: "
             "tagcache_0.tcd.tmp, tagcache_1.tcd.tmp, tagcache_2.tcd.tmp, tagcache_3.tcd.tmp, "
             "tagcache_4.tcd.tmp, "
             "tagcache_5.tcd.tmp\nquelmar-dump: run quelmar again in that folder: it removes them and writes "
             "the "
             "cache whole\n"},
        {"the firmware's folder", firmware,
         "quelmar-dump: no tag cache in " + firmware +
             ", the firmware's folder: run quelmar here to write one: "
             "quelmar " +
             database + "\n"},
        {"the iPod's root", root,
         "quelmar-dump: no tag cache in " + root +
             ": it is the iPod's root: the firmware reads its cache from its own folder; run quelmar in the "
             "hidden "
             "folder of the firmware at the iPod's root, next to iPod_Control: " +
             firmware + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = dump({"--check", c.folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The next case: the staged files gone, as the next run removes them.
        for (const std::string& name : cache_files)
            std::filesystem::remove(firmware + "/" + name + ".tmp");
    }
}

TEST(Dump, HelpAndVersionGoToStandardOutput)
{
    const run_result help = dump({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1),
              std::string("usage: ") + QUELMAR_DUMP_BIN + " [--check] [--header] [DIR]\n");
    for (const char* listed : {"--version", "--header", "Columns: the index entry; the path, title"})
        EXPECT_NE(help.out.find(listed), std::string::npos) << listed;
    const run_result version = dump({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "quelmar-dump 0.1\n");
    EXPECT_NE(version.out.find("Copyright (C) 2026 the quelmar developers\nLicense GPL-2.0-or-later"),
              std::string::npos);
    EXPECT_NE(version.out.find("NO WARRANTY"), std::string::npos);
    EXPECT_EQ(version.err, "");
}

TEST(Dump, AFullStandardOutputIsAFailure)
{
    converted c;
    for (const bool check_only : {false, true}) {
        std::vector<std::string> args{c.cache.path().string()};
        if (check_only)
            args.insert(args.begin(), "--check");
        run_options to_full{"/"};
        to_full.stdout_path = "/dev/full";
        const run_result r = run_binary(QUELMAR_DUMP_BIN, args, to_full);
        EXPECT_EQ(r.status, 1) << check_only;
        EXPECT_EQ(r.err, "quelmar-dump: error writing standard output\n") << check_only;
    }
}

// Values from a database can hold any character: no control character, C0 or C1 (U+009B
// is the one-character CSI), reaches the terminal.
TEST(Dump, ControlBytesInValuesAreEscaped)
{
    scratch_dir db, cache;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", {{.title = "\x1b]0;owned\x07\x1b[2J\x7f\\ \xc3\xa9 \xc2\x9b"
                                                           "31m",
                                                  .artist = "a\x01\x1f",
                                                  .ipod_path = ":p\r\n\xc2\x9b"
                                                               "2J"}}));
    ASSERT_EQ(run_binary(QUELMAR_BIN, {db / "iTunesDB"}, {cache.path().string()}).status, 0);
    const run_result r = dump({cache.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\t/p\\r\\n\\xc2\\x9b2J\t\\x1b]0;owned\\x07\\x1b[2J\\x7f\\\\ \xc3\xa9 "
                     "\\xc2\\x9b31m\ta\\x01\\x1f\t\t\t\t0\t0\t0\t0\t0\t0\n");
}

// The folder's name as well: every line that names it shows it escaped.
TEST(Dump, ControlBytesInTheFolderAreEscaped)
{
    converted c;
    const std::string folder = c.cache / "\x1b[31mred";
    std::filesystem::create_directory(folder);
    for (const std::string& name : c.cache.entries())
        if (name.ends_with(".tcd"))
            std::filesystem::copy_file(c.cache / name, folder + "/" + name);
    const std::string shown = c.cache.path().string() + "/\\x1b[31mred";
    const run_result checked = dump({"--check", folder});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, shown + ": tag cache is whole, 3 tracks\n");
    std::filesystem::remove(folder + "/tagcache_idx.tcd");
    const run_result damaged = dump({"--check", folder});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(damaged.err.starts_with("quelmar-dump: " + shown + "/tagcache_idx.tcd: ")) << damaged.err;
    const run_result missing = dump({folder + "/\x07"});
    EXPECT_EQ(missing.err, "quelmar-dump: " + shown + "/\\x07: No such file or directory\n");
}

// A 32-bit machine cannot hold a tag file of 2 GiB, which the format allows: it is named as
// too large to address, before any byte of it is read. (A 64-bit one would read it.)
TEST(Dump, ATagFileLargerThanTheAddressSpaceIsNamed)
{
    if (sizeof(void*) > 4)
        GTEST_SKIP() << "a 64-bit machine addresses a tag file of any size the format allows";
    converted c;
    const std::string file = c.cache / "tagcache_0.tcd";
    bytes header = read_file(file);
    header.resize(12);
    constexpr std::uint64_t data_size = std::uint64_t{1} << 31;
    for (std::size_t i = 0; i < 4; ++i)
        header[4 + i] = static_cast<unsigned char>(data_size >> (8 * i));
    write_file(file, header);
    std::filesystem::resize_file(file, 12 + data_size);  // sparse: nothing of it is stored
    const run_result r = dump({"--check", c.cache.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quelmar-dump: " + c.cache.path().string() + "/tagcache_0.tcd: file is " +
                         std::to_string(12 + data_size) +
                         " bytes long, more than this machine can address\n");
}

constexpr const char* mixed_or_cut_short =
    "these files are not from one run of quelmar, or a run was cut short: run quelmar again";

struct damage_case {
    const char* name;
    const char* file;
    void (*damage)(bytes& file);  // nullptr: the file is removed, or replaced by `replace`
    const char* error;            // after "DIR/"
    void (*replace)(const std::string& path) = nullptr;
    // A second file damaged as well, for a mix of faults.
    const char* other_file = nullptr;
    void (*other_damage)(bytes& file) = nullptr;
    // The line after it: what to do; "" for none.
    const char* step = mixed_or_cut_short;
};
// The library is converted once for the whole table; each row damages a copy.
class DamagedCache : public ::testing::TestWithParam<damage_case> {
  protected:
    static void SetUpTestSuite() { whole = new converted; }
    static void TearDownTestSuite()
    {
        delete whole;
        whole = nullptr;
    }
    static converted* whole;
};
converted* DamagedCache::whole = nullptr;

// A copy of the converted cache, in a folder of its own.
struct cache_copy {
    scratch_dir cache;
    explicit cache_copy(const scratch_dir& from)
    {
        for (const std::string& name : from.entries())
            std::filesystem::copy_file(from / name, cache / name);
    }
};

TEST_P(DamagedCache, FirstViolationNamesFileOffsetAndCause)
{
    const damage_case& c = GetParam();
    ASSERT_EQ(whole->cache.entries().size(), 7u);
    cache_copy cache(whole->cache);
    const auto damage = [&cache](const char* file, void (*change)(bytes&)) {
        const std::string path = cache.cache / file;
        bytes data = read_file(path);
        change(data);
        write_file(path, data);
    };
    const std::string path = cache.cache / c.file;
    if (c.damage) {
        damage(c.file, c.damage);
    } else {
        std::filesystem::remove(path);
        if (c.replace)
            c.replace(path);
    }
    if (c.other_file)
        damage(c.other_file, c.other_damage);
    for (const bool check_only : {true, false}) {
        std::vector<std::string> args{cache.cache.path().string()};
        if (check_only)
            args.insert(args.begin(), "--check");
        const run_result r = dump(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quelmar-dump: " + cache.cache.path().string() + "/" + c.error + "\n" +
                             (*c.step ? "quelmar-dump: " + std::string(c.step) + "\n" : ""));
    }
}

// The cache of `library`: artists "", "A", "B" at 12, 20, 28; titles " ", "Tab\there",
// "Zed" at 12, 20, 36; index entry e at 16 + 56 e.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedCache,
    ::testing::Values(
        damage_case{.name = "MissingFile",
                    .file = "tagcache_5.tcd",
                    .damage = nullptr,
                    .error = "tagcache_5.tcd: No such file or directory",
                    .step = "the cache is incomplete (a run of quelmar was cut short): run quelmar again"},
        damage_case{"ShorterThanItsHeader", "tagcache_idx.tcd", [](bytes& f) { f.resize(11); },
                    "tagcache_idx.tcd: file is 11 bytes long, shorter than its 12-byte header"},
        damage_case{
            "Truncated", "tagcache_3.tcd", [](bytes& f) { f.resize(30); },
            "tagcache_3.tcd: offset 4: data size 32 does not match the file's 18 bytes after the header"},
        damage_case{"WrongMagic", "tagcache_0.tcd", [](bytes& f) { f[3] = 0x55; },
                    "tagcache_0.tcd: offset 0: wrong magic"},
        damage_case{
            "WrongDataSize", "tagcache_1.tcd", [](bytes& f) { f[4] += 4; },
            "tagcache_1.tcd: offset 4: data size 20 does not match the file's 16 bytes after the header"},
        damage_case{"WrongEntryCount", "tagcache_2.tcd", [](bytes& f) { f[8] = 3; },
                    "tagcache_2.tcd: offset 8: entry count 3 but the file holds 2"},
        damage_case{"LengthNotAMultipleOfFour", "tagcache_0.tcd", [](bytes& f) { f[20] = 6; },
                    "tagcache_0.tcd: offset 20: entry length 6 is not a positive multiple of 4"},
        damage_case{"EntryRunsPastTheEnd", "tagcache_0.tcd", [](bytes& f) { f[28] = 8; },
                    "tagcache_0.tcd: offset 28: entry of length 8 runs past the end of the file"},
        damage_case{"NoTerminator", "tagcache_0.tcd", [](bytes& f) { f[33] = f[34] = f[35] = 'x'; },
                    "tagcache_0.tcd: offset 28: entry text has no terminating zero byte"},
        damage_case{"NonZeroFill", "tagcache_1.tcd", [](bytes& f) { f[18] = 1; },
                    "tagcache_1.tcd: offset 18: fill byte is not zero"},
        damage_case{"LastFillByte", "tagcache_1.tcd", [](bytes& f) { f[19] = 1; },
                    "tagcache_1.tcd: offset 19: fill byte is not zero"},
        damage_case{"EqualNeighboursInAMergedFile", "tagcache_0.tcd", [](bytes& f) { f[32] = 'A'; },
                    "tagcache_0.tcd: offset 28: entry does not sort after the entry before it"},
        damage_case{"StrayBytesAfterTheLastEntry", "tagcache_3.tcd",
                    [](bytes& f) {
                        f.insert(f.end(), {0, 0, 0});
                        f[4] += 3;
                    },
                    "tagcache_3.tcd: offset 44: entry header cut off by the end of the file"},
        // Three caches that every check before passed, none of which the converter writes.
        damage_case{"LastArtistPaddedByFourBytes", "tagcache_0.tcd",
                    [](bytes& f) {
                        f.insert(f.end(), {0, 0, 0, 0});
                        f[28] = 8;
                        f[4] += 4;
                    },
                    "tagcache_0.tcd: offset 28: entry length 8, but its text needs 4"},
        damage_case{"OneTitleEntryTooMany", "tagcache_3.tcd",
                    [](bytes& f) {
                        const bytes last(f.begin() + 36, f.end());
                        f.insert(f.end(), last.begin(), last.end());
                        f[4] += 8;
                        f[8] = 4;
                    },
                    "tagcache_3.tcd: offset 8: 4 entries for 3 tracks"},
        // Paths /M/F0/a.mp3, /M/F1/a.mp3 at 12 and 28 swapped, the index still pointing at them.
        damage_case{"NeighbouringPathsSwapped", "tagcache_4.tcd",
                    [](bytes& f) { std::swap_ranges(f.begin() + 12, f.begin() + 28, f.begin() + 28); },
                    "tagcache_4.tcd: offset 14: path entry 0 carries path position 1", nullptr,
                    "tagcache_idx.tcd",
                    [](bytes& f) {
                        f[16 + 16] = 28;
                        f[16 + 56 + 16] = 12;
                    }},
        // "/M/F0/a.mp3" as "/M:F0/a.mp3": every ':' of a path is written as '/'.
        damage_case{"ColonInAPath", "tagcache_4.tcd", [](bytes& f) { f[18] = ':'; },
                    "tagcache_4.tcd: offset 18: path holds ':', which the converter writes as '/'"},
        damage_case{"MergedIndexField", "tagcache_5.tcd", [](bytes& f) { f[22] = 0; },
                    "tagcache_5.tcd: offset 22: index field 65280 in a merged file, not 65535"},
        damage_case{"TitleIndexFieldTooLarge", "tagcache_3.tcd", [](bytes& f) { f[14] = 3; },
                    "tagcache_3.tcd: offset 14: index field 3 is not below the track count 3"},
        damage_case{"MergedFileOutOfOrder", "tagcache_0.tcd", [](bytes& f) { std::swap(f[24], f[32]); },
                    "tagcache_0.tcd: offset 28: entry does not sort after the entry before it"},
        damage_case{"IndexLength", "tagcache_idx.tcd",
                    [](bytes& f) {
                        f.resize(f.size() - 56);
                        f[4] -= 56;
                    },
                    "tagcache_idx.tcd: offset 8: 3 entries need 184 bytes, the file has 128"},
        // One whole entry more than its count, the header's size grown to match.
        damage_case{"IndexOneEntryPastItsCount", "tagcache_idx.tcd",
                    [](bytes& f) {
                        const bytes last(f.end() - 56, f.end());
                        f.insert(f.end(), last.begin(), last.end());
                        f[4] += 56;
                    },
                    "tagcache_idx.tcd: offset 8: 3 entries need 184 bytes, the file has 240"},
        damage_case{"TitleFileOneEntryShort", "tagcache_3.tcd",
                    [](bytes& f) {
                        f.resize(36);
                        f[4] -= 8;
                        f[8] = 2;
                    },
                    "tagcache_3.tcd: offset 8: 2 entries for 3 tracks"},
        damage_case{"ZeroWord", "tagcache_idx.tcd", [](bytes& f) { f[12] = 1; },
                    "tagcache_idx.tcd: offset 12: the word after the header is not 0"},
        damage_case{
            "OffsetIntoTheMiddleOfAnEntry", "tagcache_idx.tcd", [](bytes& f) { f[16 + 56 + 8] += 4; },
            "tagcache_idx.tcd: offset 80: entry 1 points at offset 16 of tagcache_2.tcd, which is not the "
            "start of an entry"},
        damage_case{
            "OffsetPastTheEnd", "tagcache_idx.tcd", [](bytes& f) { f[16 + 3] = 0x7F; },
            "tagcache_idx.tcd: offset 16: entry 0 points at offset 2130706444 of tagcache_0.tcd, which is "
            "not the start of an entry"},
        damage_case{
            "OffsetAtTheEndOfItsFile", "tagcache_idx.tcd", [](bytes& f) { f[16] = 36; },
            "tagcache_idx.tcd: offset 16: entry 0 points at offset 36 of tagcache_0.tcd, which is not the "
            "start of an entry"},
        damage_case{"LastIndexFieldNotZero", "tagcache_idx.tcd", [](bytes& f) { f[16 + 56 + 52] = 1; },
                    "tagcache_idx.tcd: offset 124: entry 1 field 13 is 1, not 0"},
        damage_case{"TitleEntryNamesAnotherIndexEntry", "tagcache_idx.tcd", [](bytes& f) { f[16 + 12] = 36; },
                    "tagcache_idx.tcd: offset 28: entry 0 points at the tagcache_3.tcd entry of entry 2"},
        // Two more that every check before passed. Index entry 1 (artist "A") moved to "B":
        // the converter writes no value that no track has.
        damage_case{"EntryNoTrackPointsAt", "tagcache_idx.tcd", [](bytes& f) { f[16 + 56] = 28; },
                    "tagcache_0.tcd: offset 20: entry is not pointed at by any index entry"},
        // The titles " ", "Tab\there", "Zed" (8, 16 and 8 bytes) reversed, each keeping its
        // index field, and the index pointed at their new places.
        damage_case{"TitlesInReverseOrder", "tagcache_3.tcd",
                    [](bytes& f) {
                        const bytes head(f.begin(), f.begin() + 12), absent(f.begin() + 12, f.begin() + 20),
                            tab(f.begin() + 20, f.begin() + 36), zed(f.begin() + 36, f.end());
                        f = head + zed + tab + absent;
                    },
                    "tagcache_3.tcd: offset 20: title does not sort after the title before it", nullptr,
                    "tagcache_idx.tcd",
                    [](bytes& f) {
                        f[16 + 12] = 36;
                        f[16 + 112 + 12] = 12;
                    }},
        // Nothing at a name may hold the reader up or fill its memory.
        damage_case{.name = "DirectoryAtAName",
                    .file = "tagcache_2.tcd",
                    .damage = nullptr,
                    .error = "tagcache_2.tcd: not a regular file",
                    .replace = [](const std::string& p) { std::filesystem::create_directory(p); },
                    .step = ""},
        damage_case{.name = "FifoAtAName",
                    .file = "tagcache_5.tcd",
                    .damage = nullptr,
                    .error = "tagcache_5.tcd: not a regular file",
                    .replace = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                    .step = ""},
        damage_case{.name = "LinkToDevZero",
                    .file = "tagcache_idx.tcd",
                    .damage = nullptr,
                    .error = "tagcache_idx.tcd: not a regular file",
                    .replace = [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
                    .step = ""},
        // 2 GiB, sparse, refused after its 12-byte header.
        damage_case{
            "OversizedSparseFile", "tagcache_idx.tcd", nullptr,
            "tagcache_idx.tcd: offset 4: data size 172 does not match the file's 2147483636 bytes after "
            "the header",
            [](const std::string& p) {
                write_file(p, u32le({0x54434806, 172, 3}));
                std::filesystem::resize_file(p, 1ull << 31);
            }},
        // A mix: the title file's entries are wrong too, but the zeroed header is named first.
        damage_case{"MixNamesTheZeroedHeaderFirst", "tagcache_4.tcd",
                    [](bytes& f) { std::fill(f.begin(), f.begin() + 12, 0); },
                    "tagcache_4.tcd: offset 0: wrong magic", nullptr, "tagcache_3.tcd",
                    [](bytes& f) { f[14] = 3; }}),
    [](const auto& i) { return std::string(i.param.name); });
