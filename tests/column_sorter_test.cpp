// SPDX-License-Identifier: GPL-2.0-or-later
// The sort of a column (stable, by unsigned bytes) and the path order made from it. The
// sort's byte-exact effect on each file is in the tag file table.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/column_sorter.h"
#include "convert/tag_column.h"
#include "program/path_order.h"
#include "scratch.h"

using tagcache::tag_kind;

TEST(PathOrder, StableByUnsignedBytesInColonForm)
{
    tagcache::column_sorter sorter;
    memory_tracks t({{.ipod_path = "a:b"},
                     {.ipod_path = "a0"},
                     {.ipod_path = "x"},
                     {},
                     {.ipod_path = "x"},
                     {.ipod_path = "\xc3\xa9"},
                     {.ipod_path = "A"}});
    const program::path_order order = program::make_path_order(
        tagcache::copy_columns(t.tracks())[number(tagcache::tag_kind::path)], sorter);
    // absent, "A", "a0", "a:b" (0x30 < 0x3A), "x" twice in database order, then the byte 0xC3.
    EXPECT_EQ(order.positions, (std::vector<std::uint32_t>{3, 6, 1, 0, 2, 4, 5}));
}

TEST(ColumnSorter, LargeBucketsOfTitlesKeepTheStableByteOrder)
{
    // Thousands of titles that begin alike (digits spread their first bytes thinly), with
    // duplicates, values that are prefixes of others, bytes above 0x7F and values that only
    // differ past their first 16 bytes: the sort gives the order a stable sort by bytes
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
    const std::vector<tagcache::tag_column> columns = tagcache::copy_columns(t.tracks());
    tagcache::column_sorter sorter;
    const std::span<const std::uint32_t> sorted = sorter.sort(columns[number(tag_kind::title)]);

    std::vector<std::uint32_t> expected(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i)
        expected[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return *specs[a].title < *specs[b].title; });
    EXPECT_EQ(std::vector<std::uint32_t>(sorted.begin(), sorted.end()), expected);
}
