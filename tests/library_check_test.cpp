// SPDX-License-Identifier: GPL-2.0-or-later
// The library check: the track count and the longest values, before anything is written.

#include <string>

#include <gtest/gtest.h>

#include "convert/tag_column.h"
#include "program/library_check.h"
#include "scratch.h"

namespace {

// The same track listed `count` times: the check only counts.
std::vector<Itdb_Track*> repeated(Itdb_Track* track, std::size_t count)
{
    return std::vector<Itdb_Track*>(count, track);
}

}  // namespace

TEST(LibraryCheck, HoldsAtMost65535Tracks)
{
    memory_tracks t({{.ipod_path = ":a"}});
    // Both lists repeat one pointer, so their 131,071 entries need only a single real track, and
    // the two sizes sit on either side of the limit.
    const std::vector<Itdb_Track*> full = repeated(t[0], 65535), over = repeated(t[0], 65536);
    EXPECT_EQ(printed(program::check_library(full, tagcache::convert::copy_columns(full))), "");
    EXPECT_EQ(printed(program::check_library(over, tagcache::convert::copy_columns(over))),
              "too many tracks: 65536, the tag cache holds at most 65535\n");
}

class LongValue : public ::testing::TestWithParam<int> {};

// Each kind is tried with two one-track libraries whose value differs by a single byte: 65531
// bytes must print nothing, 65532 must be refused.
TEST_P(LongValue, RefusedFrom65532BytesInEveryKind)
{
    const auto kind = static_cast<std::size_t>(GetParam());
    auto spec_with = [kind](std::size_t length) {
        track_spec s{.ipod_path = ":iPod_Control:Music:F00:LONG.mp3"};
        // Assigned after the path is set, so for kind 4 the long value replaces that path instead
        // of standing beside it.
        field_of(s, tagcache::all_tag_kinds[kind]) = std::string(length, 'x');
        return s;
    };
    memory_tracks fits({spec_with(65531)});
    memory_tracks too_long({spec_with(65532)});
    EXPECT_EQ(printed(program::check_library(fits.tracks(), tagcache::convert::copy_columns(fits.tracks()))),
              "");
    // Kind 4 is the path itself, so the message must repeat all 65532 bytes of it uncut; for the
    // other kinds it names the ordinary path.
    const std::string expected_path =
        kind == 4 ? std::string(65532, 'x') : ":iPod_Control:Music:F00:LONG.mp3";
    EXPECT_EQ(printed(program::check_library(too_long.tracks(),
                                             tagcache::convert::copy_columns(too_long.tracks()))),
              "tag value too long in track " + expected_path + "\n");
}

// The end of the range is excluded, which gives the indexes 0 to 5 into all_tag_kinds.
INSTANTIATE_TEST_SUITE_P(Kinds, LongValue, ::testing::Range(0, 6));

TEST(LibraryCheck, NamesTheFirstTrackWithATooLongValueEvenWithoutPath)
{
    // The second and third tracks are both over the limit, the third in two fields, yet a single
    // line is expected, for the second.
    memory_tracks t(
        {{.title = std::string(10, 't'), .ipod_path = ":fine"},
         {.title = std::string(70000, 't')},
         {.title = std::string(80000, 't'), .artist = std::string(90000, 'a'), .ipod_path = ":later"}});
    EXPECT_EQ(printed(program::check_library(t.tracks(), tagcache::convert::copy_columns(t.tracks()))),
              "tag value too long in track (no path)\n");
}

// The path comes from the database: it reaches the terminal escaped, like the dump's values.
TEST(LibraryCheck, PathInTheMessageIsEscaped)
{
    // The title is what gets the track refused; the path only has to appear in the message.
    // Control bytes and 0x7F come out as \x and two hex digits, a backslash is doubled, and the
    // two UTF-8 bytes C3 A9 stay as they are.
    memory_tracks t({{.title = std::string(65532, 't'), .ipod_path = ":\x1b]0;x\x07:\x1b[2J\\\x7f\xc3\xa9"}});
    EXPECT_EQ(printed(program::check_library(t.tracks(), tagcache::convert::copy_columns(t.tracks()))),
              "tag value too long in track :\\x1b]0;x\\x07:\\x1b[2J\\\\\\x7f\xc3\xa9\n");
}
