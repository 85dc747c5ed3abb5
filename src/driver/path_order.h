// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The tracks in database and path order, and their track index records.

#include <cstdint>
#include <vector>

#include <glib.h>
#include <gpod/itdb.h>

#include "tagcache/tag_files.h"
#include "tagcache/track_index.h"

namespace driver {

constexpr std::uint32_t max_tracks = 65535;

// The track pointers of libgpod's list, in database order.
std::vector<Itdb_Track*> tracks_of(GList* tracks);

// Refuses a library the tag cache cannot represent: more than 65535 tracks (path positions
// are 16-bit and 0xFFFF marks merged entries), or a tag value too long for a 16-bit entry
// length. `columns` are the tracks' copy_columns. Prints the line that says why and
// returns false.
bool check_library(tagcache::track_span tracks, const std::vector<tagcache::tag_column>& columns);

// The path order: the tracks stably sorted by `ipod_path` in unsigned-byte order, an
// absent path counting as "", compared in ':' form (the path file rewrites separators only
// after this order is fixed, and writes its entries in this same order).
struct path_order {
    std::vector<std::uint32_t> positions;  // database positions, in path order
};
// `sorter` is the one the tag files use next, so its buffers serve both.
path_order make_path_order(const tagcache::tag_column& paths, tagcache::column_sorter& sorter);

// Gives the track at database position i records[i], with its path position in the path
// position slot: the records stand in database order, like the columns.
void index_tracks(tagcache::track_span tracks, const path_order& order,
                  tagcache::track_index_record* records);

}  // namespace driver
