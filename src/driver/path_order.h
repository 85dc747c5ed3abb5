#pragma once
// The path order of the tracks and their track index records.

#include <cstdint>

#include <glib.h>

#include "tagcache/list_cells.h"
#include "tagcache/track_index.h"

namespace driver {

constexpr std::uint32_t max_tracks = 65535;

// Refuses a library the tag cache cannot represent: more than 65535 tracks (path positions
// are 16-bit and 0xFFFF marks merged entries), or a tag value too long for a 16-bit entry
// length. Prints the line that says why and returns false.
bool check_library(GList* tracks);

// The tracks of `tracks` (database order) stably sorted by `ipod_path` in unsigned-byte
// order, an absent path counting as "". Owns only the cells.
tagcache::list_cells make_path_order(GList* tracks);

// Attaches records[i] to the i-th track of `path_order`, with i in its path position slot.
// Returns the number of tracks.
std::uint32_t index_tracks(GList* path_order, tagcache::track_index_record* records);

}  // namespace driver
