// SPDX-License-Identifier: GPL-2.0-or-later
// The tag entries and the tag files, through the functions the converter runs.

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "convert/column_sorter.h"
#include "convert/tag_column.h"
#include "convert/tag_files.h"
#include "scratch.h"

using tagcache::byte_order;
using tagcache::convert::build_tag_file;
constexpr auto little = byte_order::little;
constexpr auto big = byte_order::big;
using tagcache::tag_kind;
using tagcache::convert::put_tag_entry;
using tagcache::convert::record_of;

namespace {

// The bytes as a little-endian file has them; the big-endian case in the table spells them in
// reverse.
const bytes& magic = magic_bytes;

// Builds the tag file of `kind` from the tracks into `dir` as the converter does (the
// columns copied in one pass, the column's sort, the records side by side) and returns its
// bytes (staged: the renames come once all seven are written).
bytes build(const scratch_dir& dir, memory_tracks& tracks, tag_kind kind, byte_order order = little)
{
    // The prefix lies in the scratch folder, and the names of the tag files are made from it.
    const std::string prefix = dir / "tagcache";
    const std::vector<tagcache::convert::tag_column> columns =
        tagcache::convert::copy_columns(tracks.tracks());
    tagcache::convert::column_sorter sorter;
    const tagcache::convert::tag_column& column = columns[number(kind)];
    // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
    // that returns bytes. After a failure the read below still runs, and throws if there is no
    // file.
    EXPECT_EQ(printed(finished([&](auto& later) {
                  // The records are passed as a span over those the tracks own, so the offsets the
                  // build fills in can be checked through the tracks once this function has
                  // returned.
                  return build_tag_file({tracks.records(), column, sorter.sort(column)}, prefix.c_str(),
                                        tagcache::tag_magic, order, later);
              })),
              "");
    return read_file(tagcache::convert::staged_name(tagcache::tag_file_name(prefix.c_str(), kind)));
}

}  // namespace

// One entry worked out by hand: `expected` is the whole of it, a two-byte length, a two-byte
// index, then the text with its terminator and fill. In these tables the index is 0xFFFF for
// merged values, and the track's path position for titles and paths.
struct entry_case {
    const char* name;
    const char* text;
    std::uint32_t index;
    byte_order order;
    bytes expected;
};
class TagEntry : public ::testing::TestWithParam<entry_case> {};

TEST_P(TagEntry, LengthIsTextPlusTerminatorRoundedUpToFour)
{
    const entry_case& c = GetParam();
    const std::size_t n = std::strlen(c.text);
    // The largest an entry can be: 4 bytes of length and index, the text, 1 terminator and up to 3
    // bytes of fill make n + 8. "abcd" uses all 12, "abc" only 8 of its 11.
    bytes room(n + 8, 0xEE);  // not zero: the terminator and fill must be written
    // The size returned counts the four bytes before the text as well, so it is 12 for "abcd"
    // although the length field holds 8.
    const std::size_t size = put_tag_entry(room.data(), c.text, n, c.index, c.order);
    ASSERT_EQ(size, c.expected.size());
    EXPECT_EQ(bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(size)), c.expected);
}

// The length field counts the text, its terminator and the fill, but not the four bytes before the
// text. "abcdef" needs 6 + 1 = 7 bytes, rounded up to 8, which leaves one byte of fill after the
// terminator; "abc" needs exactly 4 and gets none. An empty string still takes 4. The index 0x0102
// is stored as 2, 1 in a little-endian entry and as 1, 2 in a big-endian one.
INSTANTIATE_TEST_SUITE_P(
    Entries, TagEntry,
    ::testing::Values(
        entry_case{"EmptyString", "", 0xFFFF, little, {4, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
        entry_case{"ThreeBytesNoFill", "abc", 0xFFFF, little, {4, 0, 0xFF, 0xFF, 'a', 'b', 'c', 0}},
        entry_case{"FourBytesThreeFill", "abcd", 2, little, {8, 0, 2, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
        entry_case{
            "SixBytesOneFill", "abcdef", 0x0102, little, {8, 0, 2, 1, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0}},
        entry_case{"Utf8BytesAsTheyAre", "\xc3\xa9", 0xFFFF, little, {4, 0, 0xFF, 0xFF, 0xc3, 0xa9, 0, 0}},
        entry_case{"BigEndianFields", "abcd", 0x0102, big, {0, 8, 1, 2, 'a', 'b', 'c', 'd', 0, 0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.name); });

// One whole file worked out by hand. `offsets` follows the order of `tracks`, not the order of the
// entries in the file, and needs one number for each track.
struct tag_file_case {
    const char* name;
    std::vector<track_spec> tracks;
    tag_kind kind;
    std::vector<std::int32_t> path_positions;  // empty: track i is at path position i
    byte_order order;
    bytes expected;
    std::vector<std::int32_t> offsets;  // each track's recorded offset
};
class TagFile : public ::testing::TestWithParam<tag_file_case> {};

TEST_P(TagFile, BytesAndOffsetsWorkedOutByHand)
{
    const tag_file_case& c = GetParam();
    scratch_dir dir;
    memory_tracks t(c.tracks);
    // The positions have to be set before the build, which writes them into the entries of titles
    // and paths. A row that leaves the list empty keeps the positions memory_tracks gave.
    for (std::size_t i = 0; i < c.path_positions.size(); ++i)
        t.record(i).path_position = c.path_positions[i];
    // This must come before the loop below: the build is what fills in the offsets that the loop
    // reads.
    EXPECT_EQ(build(dir, t, c.kind, c.order), c.expected);
    ASSERT_EQ(c.offsets.size(), c.tracks.size());
    for (std::size_t i = 0; i < c.tracks.size(); ++i) {
        // Offsets count from the start of the file, so the first entry is at 12, after three
        // header words of 4 bytes.
        EXPECT_EQ(record_of(t[i]).offset[number(c.kind)], c.offsets[i]) << "track " << i;
        // Written from the copies: libgpod's strings stay as read, the path in ':' form.
        if (c.tracks[i].ipod_path) {
            EXPECT_EQ(std::string(t[i]->ipod_path), *c.tracks[i].ipod_path);
        }
    }
}

// The header is the magic, the size of the entries in bytes and their number. In the first row
// three entries of 8 bytes give 24 and 3, and lie at 12, 20 and 28: the absent artist comes first,
// then "A", then "B", so the tracks' offsets read 28, 12, 20. An absent title is written as a
// space but sorted as empty, so it may precede an empty one. Paths sort before ':' becomes '/':
// "a0" precedes "a:b" because '0' is below ':', while '/' would put them the other way round.
INSTANTIATE_TEST_SUITE_P(
    Files, TagFile,
    ::testing::Values(
        tag_file_case{"MergedValuesSortedWithAbsentAsEmpty",
                      {{.artist = "B"}, {}, {.artist = "A"}},
                      tag_kind::artist,
                      {},
                      little,
                      magic + u32le({24, 3}) + bytes{4, 0, 0xFF, 0xFF, 0, 0, 0, 0} +
                          bytes{4, 0, 0xFF, 0xFF, 'A', 0, 0, 0} + bytes{4, 0, 0xFF, 0xFF, 'B', 0, 0, 0},
                      {28, 12, 20}},
        tag_file_case{"MergingIsCaseSensitiveAndSharesOneOffset",
                      {{.album = "abba"}, {.album = "Abba"}, {.album = "Abba"}},
                      tag_kind::album,
                      {},
                      little,
                      magic + u32le({24, 2}) + bytes{8, 0, 0xFF, 0xFF, 'A', 'b', 'b', 'a', 0, 0, 0, 0} +
                          bytes{8, 0, 0xFF, 0xFF, 'a', 'b', 'b', 'a', 0, 0, 0, 0},
                      {24, 12, 12}},
        // 0xFF sorts after everything: bytes are unsigned.
        tag_file_case{"AbsentAndEmptyShareOneEntry",
                      {{.composer = ""}, {}, {.composer = "\xff"}},
                      tag_kind::composer,
                      {},
                      little,
                      magic + u32le({16, 2}) + bytes{4, 0, 0xFF, 0xFF, 0, 0, 0, 0} +
                          bytes{4, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0},
                      {12, 12, 20}},
        // "é" (C3 A9) after "e" and "ez": the deciding byte is read unsigned.
        tag_file_case{"MergedNonAsciiByteDecides",
                      {{.genre = "Pop \xc3\xa9"}, {.genre = "Pop ez"}, {.genre = "Pop e"}},
                      tag_kind::genre,
                      {},
                      little,
                      magic + u32le({36, 3}) + bytes{8, 0, 0xFF, 0xFF, 'P', 'o', 'p', ' ', 'e', 0, 0, 0} +
                          bytes{8, 0, 0xFF, 0xFF, 'P', 'o', 'p', ' ', 'e', 'z', 0, 0} +
                          bytes{8, 0, 0xFF, 0xFF, 'P', 'o', 'p', ' ', 0xc3, 0xa9, 0, 0},
                      {36, 24, 12}},
        // A byte above 0x7F after another: read as signed it would spill into the one before.
        tag_file_case{"MergedNonAsciiByteAfterAnother",
                      {{.composer = "c"}, {.composer = "b\xc3\xa9"}},
                      tag_kind::composer,
                      {},
                      little,
                      magic + u32le({16, 2}) + bytes{4, 0, 0xFF, 0xFF, 'b', 0xc3, 0xa9, 0} +
                          bytes{4, 0, 0xFF, 0xFF, 'c', 0, 0, 0},
                      {20, 12}},
        tag_file_case{"TitlesAreNotMergedAndCarryThePathPosition",
                      {{.title = "Same"}, {.title = "Same"}, {}, {.title = "A"}},
                      tag_kind::title,
                      {3, 0, 0x0201, 1},
                      little,
                      magic + u32le({40, 4}) + bytes{4, 0, 0x01, 0x02, ' ', 0, 0, 0} +
                          bytes{4, 0, 1, 0, 'A', 0, 0, 0} +
                          bytes{8, 0, 3, 0, 'S', 'a', 'm', 'e', 0, 0, 0, 0} +
                          bytes{8, 0, 0, 0, 'S', 'a', 'm', 'e', 0, 0, 0, 0},
                      {28, 40, 12, 20}},  // same titles keep database order
        tag_file_case{"AbsentTitleSortsAmongEmptyTitles",
                      {{.title = "!"}, {}, {.title = ""}},
                      tag_kind::title,
                      {},
                      little,
                      magic + u32le({24, 3}) + bytes{4, 0, 1, 0, ' ', 0, 0, 0} +
                          bytes{4, 0, 2, 0, 0, 0, 0, 0} + bytes{4, 0, 0, 0, '!', 0, 0, 0},
                      {28, 12, 20}},
        // The first 16 bytes after the shared prefix are equal: the value that ends there comes
        // before the one that goes on, whatever their database order.
        tag_file_case{"ValueEndingAtTheSixteenthByteBeforeItsLongerTwin",
                      {{.title = "0123456789abcdefz"}, {.title = "0123456789abcdef"}, {.title = "a"}},
                      tag_kind::title,
                      {},
                      little,
                      magic + u32le({56, 3}) + bytes{20, 0, 1, 0} + text("0123456789abcdef") +
                          bytes{0, 0, 0, 0} + bytes{20, 0, 0, 0} + text("0123456789abcdefz") +
                          bytes{0, 0, 0} + bytes{4, 0, 2, 0, 'a', 0, 0, 0},
                      {36, 12, 60}},
        tag_file_case{
            "PathsAreSortedInColonFormAndWrittenWithSlashes",
            {{.ipod_path = ":iPod_Control:Music:F00:ABCD.mp3"}, {.ipod_path = "a0"}, {.ipod_path = "a:b"}},
            tag_kind::path,
            {},
            little,
            magic + u32le({56, 3}) + bytes{36, 0, 0, 0} + text("/iPod_Control/Music/F00/ABCD.mp3") +
                bytes{0, 0, 0, 0} + bytes{4, 0, 1, 0, 'a', '0', 0, 0} + bytes{4, 0, 2, 0, 'a', '/', 'b', 0},
            {12, 52, 60}},
        // After the shared ":M:F0", "\xc3\xa9" must follow "z".
        tag_file_case{"PathNonAsciiByteDecides",
                      {{.ipod_path = ":M:F0\xc3\xa9"}, {.ipod_path = ":M:F0z"}},
                      tag_kind::path,
                      {1, 0},
                      little,
                      magic + u32le({24, 2}) + bytes{8, 0, 0, 0, '/', 'M', '/', 'F', '0', 'z', 0, 0} +
                          bytes{8, 0, 1, 0, '/', 'M', '/', 'F', '0', 0xc3, 0xa9, 0},
                      {24, 12}},
        tag_file_case{
            "BigEndianFile",
            {{.genre = "Pop"}},
            tag_kind::genre,
            {},
            big,
            bytes{0x54, 0x43, 0x48, 0x06, 0, 0, 0, 8, 0, 0, 0, 1, 0, 4, 0xFF, 0xFF, 'P', 'o', 'p', 0},
            {12}},
        tag_file_case{
            "NoTracksGiveTheHeaderAlone", {}, tag_kind::artist, {}, little, magic + u32le({0, 0}), {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TagFiles, ReportAFileThatCannotBeCreated)
{
    scratch_dir dir;
    memory_tracks t({{.artist = "A"}});
    // A directory under that name makes the file impossible to open for writing even when the
    // tests run as root, whom file permissions would not stop.
    std::filesystem::create_directory(dir / "tagcache_0.tcd.tmp");  // the staged name
    const std::string prefix = dir / "tagcache";
    const std::vector<tagcache::convert::tag_column> columns = tagcache::convert::copy_columns(t.tracks());
    tagcache::convert::column_sorter sorter;
    // The cause names the staged file that could not be opened, while the closing message names
    // the final one, without ".tmp".
    EXPECT_EQ(printed(finished([&](auto& later) {
                  // Column 0 is the artist's, which is why the file in the way is number 0.
                  return build_tag_file({t.records(), columns[0], sorter.sort(columns[0])}, prefix.c_str(),
                                        tagcache::tag_magic, little, later);
              })),
              "quelmar: tagcache_0.tcd.tmp in " + dir.path().string() +
                  ": a directory stands there\nerror opening " + prefix + "_0.tcd for output\n");
}

TEST(TagFiles, ManyMergedValuesEachOnceInByteOrder)
{
    // Thousands of distinct values, repeated in a scattered order: the distinct values are
    // found again however far apart their tracks lie, and the order holds past the first
    // 16 bytes after the prefix they share (every value here shares 24 bytes).
    scratch_dir dir;
    std::vector<track_spec> specs;
    seeded_numbers numbers(12345);
    for (int i = 0; i < 5000; ++i) {
        // With 5000 draws from 3000 numbers, at least 2000 tracks must repeat an earlier value.
        const std::uint32_t n = numbers.next() % 3000;
        // Zero to two '~' vary the length and so the fill. They also matter to the order: 5 gives
        // "5~~", which sorts after "50", since '~' is above the digits.
        std::string album = "The Long Common Prefix: " + std::to_string(n) + std::string(n % 3, '~');
        // Every multiple of 7 becomes an absent album; all of these must share the single entry of
        // the empty string.
        specs.push_back({.album = n % 7 == 0 ? std::optional<std::string>() : album});
    }
    memory_tracks t(specs);
    const bytes file = build(dir, t, tag_kind::album);

    // The set both drops the repeats and sorts, so walking it gives the entries in the order
    // expected in the file.
    std::set<std::string> distinct;  // std::string compares bytes as unsigned, as the file must
    for (const track_spec& s : specs)
        distinct.insert(s.album.value_or(""));
    bytes expected_body;
    std::map<std::string, std::int32_t> offset_of;
    for (const std::string& value : distinct) {
        // Taken before the entry is appended: 12 bytes of header plus the entries so far is where
        // this one starts.
        offset_of[value] = static_cast<std::int32_t>(12 + expected_body.size());
        // Adding 4 and clearing the low two bits rounds size + 1, the text with its terminator, up
        // to a multiple of 4: 27 bytes give 28, 28 give 32, and an empty value gives 4.
        const std::size_t length = (value.size() + 4) & ~std::size_t{3};
        // The terminator and fill come from bytes(count, 0), which needs its round brackets: in
        // braces the two numbers would be the bytes themselves.
        expected_body =
            expected_body +
            bytes{static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8), 0xFF, 0xFF} +
            text(value) + bytes(length - value.size(), 0);
    }
    // Comparing the whole file also catches a value written twice, an entry out of place and
    // anything left over at the end.
    EXPECT_EQ(file, magic +
                        u32le({static_cast<std::uint32_t>(expected_body.size()),
                               static_cast<std::uint32_t>(distinct.size())}) +
                        expected_body);
    // Offset 1 is the album's. An ASSERT stops at the first wrong track, where an EXPECT could
    // report thousands.
    for (std::size_t i = 0; i < specs.size(); ++i)
        ASSERT_EQ(record_of(t[i]).offset[1], offset_of[specs[i].album.value_or("")]) << "track " << i;
}
