// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "scratch.h"
#include "tagcache/tag_files.h"

using tagcache::build_tag_file;
using tagcache::put_tag_entry;
using tagcache::record_of;

namespace {

const bytes magic = {0x06, 0x48, 0x43, 0x54};

// Builds the tag file of `kind` from the tracks into `dir` and returns its bytes (staged:
// renaming the files into place is the driver's step).
bytes build(const scratch_dir& dir, const memory_tracks& tracks, int kind, int order = 1)
{
    const std::string prefix = dir / "tagcache";
    EXPECT_TRUE(build_tag_file(tracks.tracks(), prefix.c_str(), kind, 0x54434806, order));
    return read_file(tagcache::staged_name(tagcache::tag_file_name(prefix.c_str(), kind)));
}

}  // namespace

struct entry_case {
    const char* name;
    const char* text;
    std::uint32_t index;
    bytes expected;
};
class TagEntry : public ::testing::TestWithParam<entry_case> {};

TEST_P(TagEntry, LengthIsTextPlusTerminatorRoundedUpToFour)
{
    scratch_stream s;
    EXPECT_EQ(put_tag_entry(s.get(), GetParam().text, GetParam().index, 1), 1);
    EXPECT_EQ(s.contents(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TagEntry,
    ::testing::Values(
        entry_case{"EmptyString", "", 0xFFFF, {4, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
        entry_case{"ThreeBytesNoFill", "abc", 0xFFFF, {4, 0, 0xFF, 0xFF, 'a', 'b', 'c', 0}},
        entry_case{"FourBytesThreeFill", "abcd", 2, {8, 0, 2, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        entry_case{"SixBytesOneFill", "abcdef", 0x0102, {8, 0, 2, 1, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0}},
        entry_case{"Utf8BytesAsTheyAre", "\xc3\xa9", 0xFFFF, {4, 0, 0xFF, 0xFF, 0xc3, 0xa9, 0, 0}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TagEntry, BigEndianFields)
{
    scratch_stream s;
    put_tag_entry(s.get(), "abcd", 0x0102, 0);
    EXPECT_EQ(s.contents(), (bytes{0, 8, 1, 2, 'a', 'b', 'c', 'd', 0, 0, 0, 0}));
}

TEST(TagEntry, StopsAtTheFirstFailedWrite)
{
    scratch_dir dir;
    write_file(dir / "f", {});
    tagcache::file_ptr read_only(std::fopen((dir / "f").c_str(), "rb"));
    EXPECT_EQ(put_tag_entry(read_only.get(), "abc", 1, 1), 0);
}

TEST(TagValue, StandsInForAbsentAttributes)
{
    memory_tracks t(
        {{},
         {.title = "T", .artist = "A", .album = "B", .genre = "G", .composer = "C", .ipod_path = ":x:y"}});
    const char* absent[] = {"", "", "", " ", "", ""};
    const char* present[] = {"A", "B", "G", "T", "/x/y", "C"};
    for (int kind = 0; kind < 6; ++kind) {
        EXPECT_STREQ(tagcache::tag_value(t[0], kind), absent[kind]) << kind;
        EXPECT_STREQ(tagcache::tag_value(t[1], kind), present[kind]) << kind;
    }
    EXPECT_EQ(tagcache::tag_value(t[1], 6), nullptr);
    EXPECT_EQ(tagcache::tag_value(t[1], -1), nullptr);
    EXPECT_STREQ(t[1]->ipod_path, "/x/y");  // rewritten in the track itself
}

TEST(TagFile, MergedValuesSortedWithAbsentAsEmpty)
{
    scratch_dir dir;
    memory_tracks t({{.artist = "B"}, {}, {.artist = "A"}});
    EXPECT_EQ(build(dir, t, 0),
              (magic + u32le({24, 3}) + bytes{4, 0, 0xFF, 0xFF, 0, 0, 0, 0} +
               bytes{4, 0, 0xFF, 0xFF, 'A', 0, 0, 0} + bytes{4, 0, 0xFF, 0xFF, 'B', 0, 0, 0}));
    EXPECT_EQ(record_of(t[0]).slot[0], 28);
    EXPECT_EQ(record_of(t[1]).slot[0], 12);
    EXPECT_EQ(record_of(t[2]).slot[0], 20);
}

TEST(TagFile, MergingIsCaseSensitiveAndSharesOneOffset)
{
    scratch_dir dir;
    memory_tracks t({{.album = "abba"}, {.album = "Abba"}, {.album = "Abba"}});
    EXPECT_EQ(build(dir, t, 1),
              (magic + u32le({24, 2}) + bytes{8, 0, 0xFF, 0xFF, 'A', 'b', 'b', 'a', 0, 0, 0, 0} +
               bytes{8, 0, 0xFF, 0xFF, 'a', 'b', 'b', 'a', 0, 0, 0, 0}));
    EXPECT_EQ(record_of(t[1]).slot[1], 12);
    EXPECT_EQ(record_of(t[2]).slot[1], 12);
    EXPECT_EQ(record_of(t[0]).slot[1], 24);
}

TEST(TagFile, AbsentAndEmptyShareOneEntry)
{
    scratch_dir dir;
    memory_tracks t({{.composer = ""}, {}, {.composer = "\xff"}});
    EXPECT_EQ(build(dir, t, 5), (magic + u32le({16, 2}) + bytes{4, 0, 0xFF, 0xFF, 0, 0, 0, 0} +
                                 bytes{4, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
    EXPECT_EQ(record_of(t[0]).slot[5], 12);
    EXPECT_EQ(record_of(t[1]).slot[5], 12);
    EXPECT_EQ(record_of(t[2]).slot[5], 20);  // 0xFF sorts after everything: bytes are unsigned
}

TEST(TagFile, TitlesAreNotMergedAndCarryThePathPosition)
{
    scratch_dir dir;
    memory_tracks t({{.title = "Same"}, {.title = "Same"}, {}, {.title = "A"}});
    t.record(0).slot[6] = 3;
    t.record(1).slot[6] = 0;
    t.record(2).slot[6] = 0x0201;
    t.record(3).slot[6] = 1;
    EXPECT_EQ(build(dir, t, 3),
              (magic + u32le({40, 4}) + bytes{4, 0, 0x01, 0x02, ' ', 0, 0, 0} +
               bytes{4, 0, 1, 0, 'A', 0, 0, 0} + bytes{8, 0, 3, 0, 'S', 'a', 'm', 'e', 0, 0, 0, 0} +
               bytes{8, 0, 0, 0, 'S', 'a', 'm', 'e', 0, 0, 0, 0}));
    EXPECT_EQ(record_of(t[2]).slot[3], 12);
    EXPECT_EQ(record_of(t[3]).slot[3], 20);
    EXPECT_EQ(record_of(t[0]).slot[3], 28);  // same titles keep database order
    EXPECT_EQ(record_of(t[1]).slot[3], 40);
}

TEST(TagFile, AbsentTitleSortsAmongEmptyTitles)
{
    scratch_dir dir;
    memory_tracks t({{.title = "!"}, {}, {.title = ""}});
    EXPECT_EQ(build(dir, t, 3), (magic + u32le({24, 3}) + bytes{4, 0, 1, 0, ' ', 0, 0, 0} +
                                 bytes{4, 0, 2, 0, 0, 0, 0, 0} + bytes{4, 0, 0, 0, '!', 0, 0, 0}));
}

TEST(TagFile, PathsAreSortedInColonFormAndWrittenWithSlashes)
{
    scratch_dir dir;
    memory_tracks t(
        {{.ipod_path = ":iPod_Control:Music:F00:ABCD.mp3"}, {.ipod_path = "a0"}, {.ipod_path = "a:b"}});
    EXPECT_EQ(build(dir, t, 4),
              (magic + u32le({56, 3}) + bytes{36, 0, 0, 0} + text("/iPod_Control/Music/F00/ABCD.mp3") +
               bytes{0, 0, 0, 0} + bytes{4, 0, 1, 0, 'a', '0', 0, 0} + bytes{4, 0, 2, 0, 'a', '/', 'b', 0}));
    EXPECT_STREQ(t[0]->ipod_path, ":iPod_Control:Music:F00:ABCD.mp3");  // written from a copy
    EXPECT_EQ(record_of(t[1]).slot[4], 52);
    EXPECT_EQ(record_of(t[2]).slot[4], 60);
}

TEST(TagFile, BigEndianFile)
{
    scratch_dir dir;
    memory_tracks t({{.genre = "Pop"}});
    EXPECT_EQ(build(dir, t, 2, 0),
              ((bytes{0x54, 0x43, 0x48, 0x06, 0, 0, 0, 8, 0, 0, 0, 1, 0, 4, 0xFF, 0xFF, 'P', 'o', 'p', 0})));
}

TEST(TagFile, NoTracksGiveTheHeaderAlone)
{
    scratch_dir dir;
    memory_tracks t({});
    EXPECT_EQ(build(dir, t, 0), (magic + u32le({0, 0})));
}

TEST(TagFile, ReportsAFileThatCannotBeCreated)
{
    scratch_dir dir;
    memory_tracks t({{.artist = "A"}});
    std::filesystem::create_directory(dir / "tagcache_0.tcd.tmp");  // the staged name
    const std::string prefix = dir / "tagcache";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(build_tag_file(t.tracks(), prefix.c_str(), 0, 0x54434806, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error opening " + prefix + "_0.tcd for output\n");
}

TEST(TagFile, ManyMergedValuesEachOnceInByteOrder)
{
    // Thousands of distinct values, repeated in a scattered order: the distinct values are
    // found again however far apart their tracks lie, and the order holds past the first
    // 16 bytes after the prefix they share (every value here shares 24 bytes).
    scratch_dir dir;
    std::vector<track_spec> specs;
    std::uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t n = (x >> 8) % 3000;
        std::string album = "The Long Common Prefix: " + std::to_string(n) + std::string(n % 3, '~');
        specs.push_back({.album = n % 7 == 0 ? std::optional<std::string>() : album});
    }
    memory_tracks t(specs);
    const bytes file = build(dir, t, 1);

    std::set<std::string> distinct;  // std::string compares bytes as unsigned, as the file must
    for (const track_spec& s : specs)
        distinct.insert(s.album.value_or(""));
    bytes expected_body;
    std::map<std::string, std::int32_t> offset_of;
    for (const std::string& value : distinct) {
        offset_of[value] = static_cast<std::int32_t>(12 + expected_body.size());
        const std::size_t length = (value.size() + 4) & ~std::size_t{3};
        expected_body =
            expected_body +
            bytes{static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8), 0xFF, 0xFF} +
            text(value) + bytes(length - value.size(), 0);
    }
    EXPECT_EQ(file, magic +
                        u32le({static_cast<std::uint32_t>(expected_body.size()),
                               static_cast<std::uint32_t>(distinct.size())}) +
                        expected_body);
    for (std::size_t i = 0; i < specs.size(); ++i)
        ASSERT_EQ(record_of(t[i]).slot[1], offset_of[specs[i].album.value_or("")]) << "track " << i;
}

TEST(CopyColumns, AllKindsInOnePassMatchOneKindAtATime)
{
    // 37 tracks: the single pass works in batches, and the last one is short.
    std::vector<track_spec> specs;
    for (int i = 0; i < 37; ++i) {
        const std::string n = std::to_string(i % 5);
        track_spec s;
        if (i % 4 != 0)
            s.title = "Title " + std::to_string(i);
        if (i % 3 != 0)
            s.artist = "Artist " + n;
        s.album = i % 6 == 0 ? "" : "Album " + n;
        if (i % 2 != 0)
            s.genre = "Genre " + n;
        if (i % 5 != 1)
            s.composer = "Composer " + n;
        s.ipod_path = ":iPod_Control:Music:F0" + n + ":" + std::to_string(i) + ".mp3";
        specs.push_back(s);
    }
    memory_tracks t(specs);
    const std::vector<tagcache::tag_column> all = tagcache::copy_columns(t.tracks());
    ASSERT_EQ(all.size(), 6u);
    for (int kind = 0; kind < 6; ++kind) {
        const tagcache::tag_column one = tagcache::copy_column(t.tracks(), kind);
        const tagcache::tag_column& same = all[static_cast<std::size_t>(kind)];
        EXPECT_EQ(same.kind, kind);
        EXPECT_EQ(same.value_of, one.value_of) << kind;
        EXPECT_EQ(same.lengths, one.lengths) << kind;
        EXPECT_EQ(same.shared, one.shared) << kind;
        EXPECT_EQ(same.first_too_long, one.first_too_long) << kind;
        ASSERT_EQ(same.text.size(), one.text.size()) << kind;
        for (std::size_t i = 0; i < one.text.size(); ++i)
            EXPECT_STREQ(same.text[i], one.text[i]) << kind << " " << i;
    }
    EXPECT_EQ(all[0].text.size(), 6u);  // "" for the absent artists, then "Artist 0" to "Artist 4"
    EXPECT_EQ(all[4].shared, std::string(":iPod_Control:Music:F0").size());
}

TEST(TagFile, LargeBucketsOfTitlesKeepTheStableByteOrder)
{
    // Thousands of titles that begin alike (digits spread their first bytes thinly), with
    // duplicates, values that are prefixes of others, bytes above 0x7F and values that only
    // differ past their first 16 bytes: the title file lists them as a stable sort by bytes
    // does.
    std::vector<track_spec> specs;
    std::uint32_t x = 2024;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t r = x >> 8;
        std::string title = "Song " + std::to_string(r % 700);
        if (r % 5 == 0)
            title += " (Live)";
        if (r % 7 == 0)
            title += std::string(12, 'x') + static_cast<char>(0x80 + r % 3);
        if (r % 11 == 0)
            title = "Song 1";
        specs.push_back({.title = title});
    }
    memory_tracks t(specs);
    for (std::size_t i = 0; i < specs.size(); ++i)
        t.record(i).slot[6] = static_cast<std::int32_t>(i);
    scratch_dir dir;
    build(dir, t, 3);

    std::vector<std::size_t> expected(specs.size()), got(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i)
        expected[i] = got[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::size_t a, std::size_t b) { return *specs[a].title < *specs[b].title; });
    std::sort(got.begin(), got.end(), [&](std::size_t a, std::size_t b) {
        return record_of(t[a]).slot[3] < record_of(t[b]).slot[3];
    });
    EXPECT_EQ(got, expected);
}
