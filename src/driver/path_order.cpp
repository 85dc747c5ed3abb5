// SPDX-License-Identifier: GPL-2.0-or-later
#include "driver/path_order.h"

#include <algorithm>
#include <cstdio>

#include "tagcache/printable.h"

namespace driver {

std::vector<Itdb_Track*> tracks_of(GList* tracks)
{
    std::vector<Itdb_Track*> all;
    for (GList* cell = tracks; cell; cell = cell->next)
        all.push_back(static_cast<Itdb_Track*>(cell->data));
    return all;
}

bool check_library(tagcache::track_span tracks, const std::vector<tagcache::tag_column>& columns)
{
    if (tracks.size() > max_tracks) {
        std::fprintf(stderr, "too many tracks: %zu, the tag cache holds at most 65535\n", tracks.size());
        return false;
    }
    // The first track in database order that holds a value too long, whatever its kind.
    std::size_t first = tagcache::tag_column::no_track;
    for (const tagcache::tag_column& column : columns)
        first = std::min(first, column.first_too_long);
    if (first == tagcache::tag_column::no_track)
        return true;
    const char* path = tracks[first]->ipod_path;
    // The path comes from the database: escaped, so it cannot drive the terminal.
    std::fprintf(stderr, "tag value too long in track %s\n",
                 path ? tagcache::printable(path).c_str() : "(no path)");
    return false;
}

path_order make_path_order(const tagcache::tag_column& paths, tagcache::column_sorter& sorter)
{
    const std::span<const std::uint32_t> sorted = sorter.sort(paths);
    return {{sorted.begin(), sorted.end()}};
}

void index_tracks(tagcache::track_span tracks, const path_order& order, tagcache::track_index_record* records)
{
    for (std::size_t rank = 0; rank < order.positions.size(); ++rank)
        records[order.positions[rank]].slot[tagcache::path_position_slot] = static_cast<std::int32_t>(rank);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Each `userdata` is a cache miss of its own: ask for the ones ahead.
        if (i + 16 < tracks.size())
            __builtin_prefetch(&tracks[i + 16]->userdata, 1);
        tagcache::attach_record(tracks[i], &records[i]);
    }
}

}  // namespace driver
