// SPDX-License-Identifier: GPL-2.0-or-later
// libgpod's track list as an array, and the path order from the path column's sort.

#include "driver/path_order.h"

namespace driver {

std::vector<Itdb_Track*> tracks_of(GList* tracks)
{
    std::vector<Itdb_Track*> all;
    for (GList* cell = tracks; cell; cell = cell->next)
        all.push_back(static_cast<Itdb_Track*>(cell->data));
    return all;
}

path_order make_path_order(const tagcache::tag_column& paths, tagcache::column_sorter& sorter)
{
    const std::span<const std::uint32_t> sorted = sorter.sort(paths);
    return {{sorted.begin(), sorted.end()}};
}

}  // namespace driver
