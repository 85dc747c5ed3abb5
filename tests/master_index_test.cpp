// SPDX-License-Identifier: GPL-2.0-or-later
// The master index: the numbers of an entry and the file, worked out by hand.

#include <climits>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/format.h"
#include "convert/master_index.h"
#include "scratch.h"

struct numbers_case {
    const char* name;
    track_spec track;
    tagcache::convert::index_numbers expected;  // year, track number, bitrate, length, play count, play time
};
class IndexNumbers : public ::testing::TestWithParam<numbers_case> {};

TEST_P(IndexNumbers, FollowTheRatingRules)
{
    memory_tracks t({GetParam().track});
    EXPECT_EQ(tagcache::convert::numbers_of(t[0]), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, IndexNumbers,
    ::testing::Values(
        numbers_case{"DiscTwoTrackFive",
                     {.year = 1999, .cd_nr = 2, .track_nr = 5, .bitrate = 192},
                     {1999, 205, 192, 0, 0, 0}},
        numbers_case{"NoDiscTrackSeven", {.track_nr = 7}, {0, 7, 0, 0, 0, 0}},
        numbers_case{"UnratedKeepsMillisecondsAndPlays",
                     {.tracklen = 245123, .playcount = 3},
                     {0, 0, 0, 245123, 3, 0}},
        numbers_case{
            "RatedNeverPlayedCountsOnePlay", {.tracklen = 245999, .rating = 80}, {0, 0, 0, 245, 1, 196}},
        numbers_case{"RatedShorterThanASecondLastsOne",
                     {.tracklen = 999, .rating = 100, .playcount = 2},
                     {0, 0, 0, 1, 2, 2}},
        numbers_case{"PlayTimeKeepsTheLow32Bits",
                     {.tracklen = INT_MAX, .rating = 100, .playcount = 1000},
                     {0, 0, 0, 2147483, 1000, 42949024}},
        numbers_case{"NegativeLengthTruncatesTowardZero",
                     {.tracklen = -1500, .rating = 20},
                     {0, 0, 0, 0xFFFFFFFF, 1, 42949672}},
        numbers_case{"TrackNumberWrapsInUnsignedArithmetic",
                     {.year = -1, .cd_nr = -1, .track_nr = INT_MAX, .bitrate = -128},
                     {0xFFFFFFFF, 2147483547, 0xFFFFFF80, 0, 0, 0}},
        // INT_MIN * 100 overflows a signed int (checked at compile time below);
        // unsigned, the low 32 bits are 0.
        numbers_case{"DiscIntMinWrapsWithoutOverflow", {.cd_nr = INT_MIN, .track_nr = 7}, {0, 7, 0, 0, 0, 0}},
        numbers_case{"ExtremeRatingAndPlayCount",
                     {.tracklen = INT_MIN, .rating = 0xFFFFFFFF, .playcount = 0xFFFFFFFF},
                     {0, 0, 0, 0xFFDF3B65, 0xFFFFFFFF, 42928198}}),
    [](const auto& i) { return std::string(i.param.name); });

// Track numbers at the ends of the range, again at compile time. There an overflow does not
// build: the INT_MIN and INT_MAX discs overflow a signed int, so signed arithmetic fails the
// plain build, not only the sanitizer build.
constexpr std::uint32_t track_number_of(std::int32_t cd_nr, std::int32_t track_nr)
{
    Itdb_Track t{};
    t.cd_nr = cd_nr;
    t.track_nr = track_nr;
    return tagcache::convert::numbers_of(&t).track_number;
}
static_assert(track_number_of(INT_MIN, 7) == 7);
static_assert(track_number_of(-1, INT_MAX) == 2147483547);
static_assert(track_number_of(INT_MAX, INT_MAX) == 2147483547);

TEST(MasterIndex, OneEntryPerTrackInPathOrder)
{
    scratch_dir dir;
    memory_tracks t(
        {{.year = 2001, .cd_nr = 2, .track_nr = 5, .bitrate = 192, .tracklen = 245000, .rating = 80},
         {.year = 1999, .track_nr = 7, .bitrate = 128, .tracklen = 500, .playcount = 3}});
    const std::int32_t offsets[2][6] = {{12, 20, 28, 36, 44, 52},
                                        {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C}};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 6; ++k)
            t.record(static_cast<std::size_t>(i)).offset[k] = offsets[i][k];
    // Path order: the second track first. The tracks are given in database order, and each
    // entry goes where its path position says.
    t.record(0).path_position = 1;
    t.record(1).path_position = 0;
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(finished([&](auto& later) {
                  return tagcache::convert::build_master_index(
                      t.tracks(), prefix.c_str(), tagcache::tag_magic, tagcache::byte_order::little, later);
              })),
              "");

    EXPECT_EQ(read_file(dir / "tagcache_idx.tcd.tmp"),
              u32le({0x54434806, 116, 2, 0}) +
                  u32le({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 1999, 7, 128, 500, 3, 0, 0, 0}) +
                  u32le({12, 20, 28, 36, 44, 52, 2001, 205, 192, 245, 1, 196, 0, 0}));
}

// An entry's 14 fields at its path position, in either byte order; nothing else touched.
TEST(MasterIndex, PutIndexEntryLaysOutTheFourteenFields)
{
    tagcache::convert::track_index_record record{};
    for (int k = 0; k < 6; ++k)
        record.offset[k] = 0x01020300 + k;
    const tagcache::convert::index_numbers n{1999, 205, 192, 245, 3, 0xA0B0C0D0};
    const struct {
        tagcache::byte_order order;
        bytes entry;
    } cases[] = {
        {tagcache::byte_order::little, u32le({0x01020300, 0x01020301, 0x01020302, 0x01020303, 0x01020304,
                                              0x01020305, 1999, 205, 192, 245, 3, 0xA0B0C0D0, 0, 0})},
        {tagcache::byte_order::big,
         bytes{1, 2,    3, 0, 1, 2, 3,    1,    1,    2,    3, 2, 1,    2, 3, 3, 1,    2, 3,
               4, 1,    2, 3, 5, 0, 0,    7,    0xCF, 0,    0, 0, 0xCD, 0, 0, 0, 0xC0, 0, 0,
               0, 0xF5, 0, 0, 0, 3, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0,    0, 0, 0, 0,    0}},
    };
    for (const auto& c : cases) {
        // The zero word, then room for two entries; the entry goes to path position 1.
        bytes body(4 + 2 * 56, 0xEE);
        tagcache::convert::put_index_entry(body.data(), 1, record, n, c.order);
        EXPECT_EQ(bytes(body.begin(), body.begin() + 60), bytes(60, 0xEE));
        EXPECT_EQ(bytes(body.begin() + 60, body.end()), c.entry);
    }
}

// The file without tracks, little- and big-endian, and one that cannot be created.
TEST(MasterIndex, NoTracksAndAFileThatCannotBeCreated)
{
    const struct {
        const char* name;
        tagcache::byte_order order;
        bool in_the_way;
        bytes file;
    } cases[] = {
        {"little-endian", tagcache::byte_order::little, false, u32le({0x54434806, 4, 0, 0})},
        {"big-endian", tagcache::byte_order::big, false,
         bytes{0x54, 0x43, 0x48, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"directory at the staged name", tagcache::byte_order::little, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        if (c.in_the_way)
            std::filesystem::create_directory(dir / "q_idx.tcd.tmp");
        const std::string prefix = dir / "q";
        const std::string result = printed(finished([&](auto& later) {
            return tagcache::convert::build_master_index({}, prefix.c_str(), tagcache::tag_magic, c.order,
                                                         later);
        }));
        if (c.in_the_way) {
            EXPECT_EQ(result, "quelmar: q_idx.tcd.tmp in " + dir.path().string() +
                                  ": a directory stands there\nerror opening " + prefix +
                                  "_idx.tcd for output\n");
            continue;
        }
        EXPECT_EQ(result, "");
        EXPECT_EQ(read_file(dir / "q_idx.tcd.tmp"), c.file);
    }
}

// The path positions guard the body's bounds: one past the last track is refused in every
// build, not written outside the buffer: a release build with the failure below, a debug
// build at the assertion.
TEST(MasterIndexDeathTest, RefusesAPathPositionPastTheLastTrack)
{
    scratch_dir dir;
    memory_tracks t({{.ipod_path = ":a"}, {.ipod_path = ":b"}});
    t.record(1).path_position = 2;
    const std::string prefix = dir / "q";
    const auto build = [&] {
        return printed(finished([&](auto& later) {
            return tagcache::convert::build_master_index(t.tracks(), prefix.c_str(), tagcache::tag_magic,
                                                         tagcache::byte_order::little, later);
        }));
    };
#ifdef NDEBUG
    EXPECT_EQ(build(),
              "quelmar: internal error: track 1 has path position 2, past the last track\nerror writing " +
                  prefix + "_idx.tcd\n");
#else
    EXPECT_DEATH(build(), "holds");
#endif
}
