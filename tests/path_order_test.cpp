// SPDX-License-Identifier: GPL-2.0-or-later
// The path order: the tracks by their path in ':' form, stable, by unsigned bytes.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "convert/column_sorter.h"
#include "convert/tag_column.h"
#include "program/path_order.h"
#include "scratch.h"

TEST(PathOrder, StableByUnsignedBytesInColonForm)
{
    tagcache::convert::column_sorter sorter;
    memory_tracks t({{.ipod_path = "a:b"},
                     {.ipod_path = "a0"},
                     {.ipod_path = "x"},
                     {},
                     {.ipod_path = "x"},
                     {.ipod_path = "\xc3\xa9"},
                     {.ipod_path = "A"}});
    const program::path_order order = program::make_path_order(
        tagcache::convert::copy_columns(t.tracks())[number(tagcache::tag_kind::path)], sorter);
    // absent, "A", "a0", "a:b" (0x30 < 0x3A), "x" twice in database order, then the byte 0xC3.
    EXPECT_EQ(order.positions, (std::vector<std::uint32_t>{3, 6, 1, 0, 2, 4, 5}));
}
