// SPDX-License-Identifier: GPL-2.0-or-later
// The path order from the path column's sort.

#include "program/path_order.h"

namespace program {

namespace convert = tagcache::convert;

path_order make_path_order(const convert::tag_column& paths, convert::column_sorter& sorter)
{
    const std::span<const std::uint32_t> sorted = sorter.sort(paths);
    return {{sorted.begin(), sorted.end()}};
}

}  // namespace program
