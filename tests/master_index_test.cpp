// SPDX-License-Identifier: GPL-2.0-or-later
// The master index: the numbers of an entry and the file, worked out by hand.

#include <climits>

#include <gtest/gtest.h>

#include "convert/master_index.h"
#include "format/format.h"
#include "scratch.h"

struct numbers_case {
    const char* name;
    track_spec track;
    tagcache::index_numbers expected;  // year, track number, bitrate, length, play count, play time
};
class IndexNumbers : public ::testing::TestWithParam<numbers_case> {};

TEST_P(IndexNumbers, FollowTheRatingRules)
{
    memory_tracks t({GetParam().track});
    const tagcache::index_numbers n = tagcache::numbers_of(t[0]);
    const tagcache::index_numbers& e = GetParam().expected;
    EXPECT_EQ(n.year, e.year);
    EXPECT_EQ(n.track_number, e.track_number);
    EXPECT_EQ(n.bitrate, e.bitrate);
    EXPECT_EQ(n.length, e.length);
    EXPECT_EQ(n.play_count, e.play_count);
    EXPECT_EQ(n.play_time, e.play_time);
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
        // INT_MIN * 100 overflows a signed int: the sanitizer build catches
        // that; unsigned, the low 32 bits are 0.
        numbers_case{"DiscIntMinWrapsWithoutOverflow", {.cd_nr = INT_MIN, .track_nr = 7}, {0, 7, 0, 0, 0, 0}},
        numbers_case{"ExtremeRatingAndPlayCount",
                     {.tracklen = INT_MIN, .rating = 0xFFFFFFFF, .playcount = 0xFFFFFFFF},
                     {0, 0, 0, 0xFFDF3B65, 0xFFFFFFFF, 42928198}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MasterIndex, OneEntryPerTrackInPathOrder)
{
    scratch_dir dir;
    memory_tracks t(
        {{.year = 2001, .cd_nr = 2, .track_nr = 5, .bitrate = 192, .tracklen = 245000, .rating = 80},
         {.year = 1999, .track_nr = 7, .bitrate = 128, .tracklen = 500, .playcount = 3}});
    const std::int32_t slots[2][6] = {{12, 20, 28, 36, 44, 52},
                                      {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C}};
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 6; ++k)
            t.record(static_cast<std::size_t>(i)).slot[k] = slots[i][k];
    // Path order: the second track first. The tracks are given in database order, and each
    // entry goes where its path position says.
    t.record(0).slot[tagcache::path_position_slot] = 1;
    t.record(1).slot[tagcache::path_position_slot] = 0;
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(tagcache::build_master_index(t.tracks(), prefix.c_str(), tagcache::tag_magic,
                                                   tagcache::byte_order::little)),
              "");

    EXPECT_EQ(read_file(dir / "tagcache_idx.tcd.tmp"),
              u32le({0x54434806, 116, 2, 0}) +
                  u32le({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 1999, 7, 128, 500, 3, 0, 0, 0}) +
                  u32le({12, 20, 28, 36, 44, 52, 2001, 205, 192, 245, 1, 196, 0, 0}));
}

TEST(MasterIndex, NoTracksGiveHeaderAndZeroWord)
{
    scratch_dir dir;
    const std::string prefix = dir / "q";
    ASSERT_EQ(printed(tagcache::build_master_index({}, prefix.c_str(), tagcache::tag_magic,
                                                   tagcache::byte_order::little)),
              "");
    EXPECT_EQ(read_file(dir / "q_idx.tcd.tmp"), u32le({0x54434806, 4, 0, 0}));
}

TEST(MasterIndex, BigEndian)
{
    scratch_dir dir;
    const std::string prefix = dir / "q";
    ASSERT_EQ(printed(tagcache::build_master_index({}, prefix.c_str(), tagcache::tag_magic,
                                                   tagcache::byte_order::big)),
              "");
    EXPECT_EQ(read_file(dir / "q_idx.tcd.tmp"),
              (bytes{0x54, 0x43, 0x48, 0x06, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MasterIndex, ReportsAFileThatCannotBeCreated)
{
    scratch_dir dir;
    std::filesystem::create_directory(dir / "q_idx.tcd.tmp");  // the staged name
    const std::string prefix = dir / "q";
    EXPECT_EQ(printed(tagcache::build_master_index({}, prefix.c_str(), tagcache::tag_magic,
                                                   tagcache::byte_order::little)),
              "quelmar: q_idx.tcd.tmp in " + dir.path().string() +
                  ": a directory stands there\nerror opening " + prefix + "_idx.tcd for output\n");
}

// The path positions guard the body's bounds: one past the last track is refused in every
// build, not written outside the buffer: a release build with the failure below, a debug
// build at the assertion.
TEST(MasterIndexDeathTest, RefusesAPathPositionPastTheLastTrack)
{
    scratch_dir dir;
    memory_tracks t({{.ipod_path = ":a"}, {.ipod_path = ":b"}});
    t.record(1).slot[tagcache::path_position_slot] = 2;
    const std::string prefix = dir / "q";
    const auto build = [&] {
        return printed(tagcache::build_master_index(t.tracks(), prefix.c_str(), tagcache::tag_magic,
                                                    tagcache::byte_order::little));
    };
#ifdef NDEBUG
    EXPECT_EQ(build(),
              "quelmar: internal error: track 1 has path position 2, past the last track\nerror writing " +
                  prefix + "_idx.tcd\n");
#else
    EXPECT_DEATH(build(), "holds");
#endif
}
