// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The tracks in path order.

#include <cstdint>
#include <vector>

#include "convert/column_sorter.h"
#include "convert/tag_column.h"

namespace program {

// The path order: the tracks stably sorted by `ipod_path` in unsigned-byte order, an
// absent path counting as "", compared in ':' form (the path file writes '/' only after
// this order is fixed, and writes its entries in this same order).
struct path_order {
    std::vector<std::uint32_t> positions;  // database positions, in path order
};
// `paths` is the path column; `sorter` is the one the tag files use next, so its buffers
// serve both.
path_order make_path_order(const tagcache::convert::tag_column& paths,
                           tagcache::convert::column_sorter& sorter);

}  // namespace program
