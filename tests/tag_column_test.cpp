// SPDX-License-Identifier: GPL-2.0-or-later
// The columns: the values copied out of libgpod's tracks in one pass, and the text each
// track stands for.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/tag_column.h"
#include "scratch.h"

using tagcache::tag_kind;

// The text a track stands for, from the column; the track itself is never changed.
TEST(TagValue, StandsInForAbsentAttributes)
{
    memory_tracks t(
        {{},
         {.title = "T", .artist = "A", .album = "B", .genre = "G", .composer = "C", .ipod_path = ":x:y"}});
    const std::vector<tagcache::convert::tag_column> columns = tagcache::convert::copy_columns(t.tracks());
    const char* absent[] = {"", "", "", " ", "", ""};
    const char* present[] = {"A", "B", "G", "T", ":x:y", "C"};
    for (const tag_kind kind : tagcache::all_tag_kinds) {
        const tagcache::convert::tag_column& column = columns[number(kind)];
        const bool merged = info(kind).merged();
        const std::size_t first = merged ? column.value_of()[0] : 0,
                          second = merged ? column.value_of()[1] : 1;
        EXPECT_STREQ(tagcache::convert::tag_value(column, first), absent[number(kind)]) << number(kind);
        EXPECT_EQ(tagcache::convert::tag_value_length(column, first), std::strlen(absent[number(kind)]));
        EXPECT_STREQ(tagcache::convert::tag_value(column, second), present[number(kind)]) << number(kind);
        EXPECT_EQ(tagcache::convert::tag_value_length(column, second), std::strlen(present[number(kind)]));
    }
    EXPECT_STREQ(t[1]->ipod_path, ":x:y");
}

// The batched single pass against a plain reading of the table.
TEST(CopyColumns, AllKindsInOnePass)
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
    const std::vector<tagcache::convert::tag_column> all = tagcache::convert::copy_columns(t.tracks());
    ASSERT_EQ(all.size(), 6u);
    for (const tag_kind kind : tagcache::all_tag_kinds) {
        SCOPED_TRACE(info(kind).name);
        const tagcache::convert::tag_column& column = all[number(kind)];
        EXPECT_EQ(column.kind(), kind);
        EXPECT_EQ(column.first_too_long(), tagcache::convert::tag_column::no_track);
        std::vector<std::string> values;  // merged: distinct, in order of first appearance
        std::vector<std::uint32_t> value_of;
        for (const track_spec& s : specs) {
            const std::optional<std::string> v = field_of(s, kind);
            if (!info(kind).merged()) {
                values.push_back(v.value_or(""));
                continue;
            }
            const auto at = std::find(values.begin(), values.end(), v.value_or(""));
            value_of.push_back(static_cast<std::uint32_t>(at - values.begin()));
            if (at == values.end())
                values.push_back(v.value_or(""));
        }
        EXPECT_EQ(column.value_of(), value_of);
        ASSERT_EQ(column.text().size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const bool absent = !info(kind).merged() && !field_of(specs[i], kind);
            EXPECT_EQ(column.text()[i] == nullptr, absent) << i;
            EXPECT_EQ(std::string(column.text()[i] ? column.text()[i] : ""), values[i]) << i;
            EXPECT_EQ(column.lengths()[i], values[i].size()) << i;
        }
    }
    EXPECT_EQ(all[0].text().size(), 6u);  // "" for the absent artists, then "Artist 0" to "Artist 4"
    EXPECT_EQ(all[number(tag_kind::path)].common_prefix_length(),
              std::string(":iPod_Control:Music:F0").size());
    EXPECT_EQ(all[number(tag_kind::title)].common_prefix_length(), std::string("Title ").size());
}

// Values whose hashes all land on the lookup table's last slot: the probe wraps to its
// start, and each value is still found again, whatever the run's hash seed.
TEST(TagColumn, ALookupThatReachesTheTablesEndWrapsAround)
{
    tagcache::convert::tag_column column(tag_kind::artist);
    const std::uint32_t last_slot = 0xFFFFFFFF;  // every bit set: the last slot of a table of any size
    for (const char* value : {"a", "b", "c", "b", "a", "c", "d"})
        column.append_merged(value, std::strlen(value), last_slot);
    EXPECT_EQ(column.value_of(), (std::vector<std::uint32_t>{0, 1, 2, 1, 0, 2, 3}));
    ASSERT_EQ(column.text().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(column.text()[i]), std::string(1, static_cast<char>('a' + i)));
}

// Values that fill blocks unevenly: one larger than a first block, then enough to need
// blocks of every size. Each keeps its bytes where the column first pointed, whole.
TEST(TagColumn, ValuesStayWholeAcrossBlocks)
{
    tagcache::convert::tag_column column(tag_kind::title);
    std::vector<std::string> values = {std::string(20'000, 'L'), "short", std::string(16'383, 'e')};
    for (int i = 0; values.size() < 200; ++i)
        values.push_back(
            std::string(5'000 + static_cast<std::size_t>(i) * 7, static_cast<char>('a' + i % 26)));
    std::vector<const char*> first_seen;
    for (const std::string& v : values) {
        column.append_text(v.c_str(), v.size());
        first_seen.push_back(column.text().back());
    }
    ASSERT_EQ(column.text().size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(column.text()[i], first_seen[i]) << i;
        EXPECT_EQ(std::string(column.text()[i]), values[i]) << i;
        EXPECT_EQ(column.lengths()[i], values[i].size()) << i;
    }
}
