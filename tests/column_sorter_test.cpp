// SPDX-License-Identifier: GPL-2.0-or-later
// The sort of a column: stable, by unsigned bytes. Its byte-exact effect on each file is in
// the tag file table.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/column_sorter.h"
#include "convert/tag_column.h"
#include "scratch.h"

using tagcache::tag_kind;

TEST(ColumnSorter, LargeBucketsOfTitlesKeepTheStableByteOrder)
{
    // Thousands of titles that begin alike (digits spread their first bytes thinly), with
    // duplicates, values that are prefixes of others, bytes above 0x7F and values that only
    // differ past their first 16 bytes: the sort gives the order a stable sort by bytes
    // does.
    std::vector<track_spec> specs;
    seeded_numbers numbers(2024);
    for (int i = 0; i < 4000; ++i) {
        const std::uint32_t r = numbers.next();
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
    const std::vector<tagcache::convert::tag_column> columns = tagcache::convert::copy_columns(t.tracks());
    tagcache::convert::column_sorter sorter;
    const std::span<const std::uint32_t> sorted = sorter.sort(columns[number(tag_kind::title)]);

    std::vector<std::uint32_t> expected(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i)
        expected[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return *specs[a].title < *specs[b].title; });
    EXPECT_EQ(std::vector<std::uint32_t>(sorted.begin(), sorted.end()), expected);
}
