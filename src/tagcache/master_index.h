#pragma once
// The master index: one 56-byte entry per track, in path order, pointing into the six tag
// files and carrying the track's numeric tags.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gpod/itdb.h>

#include "tagcache/tag_files.h"

namespace tagcache {

struct index_numbers {
    std::uint32_t year, track_number, bitrate, length, play_count, play_time;
};

// Fields 6-11 of a track's index entry. Rated tracks: length in whole seconds (at least 1),
// play count at least 1, play time = rating * length * play count (low 32 bits) / 100.
// Unrated tracks: length in milliseconds, the play count as it is, play time 0.
// All in unsigned 32-bit arithmetic, so any value libgpod hands over is defined.
index_numbers numbers_of(const Itdb_Track* track);

// The file name "PREFIX_idx.tcd".
std::string index_file_name(const char* prefix);

// numbers_of for every track, in the order given: one pass in database order reads
// libgpod's records where they lie, instead of in path order, scattered.
std::vector<index_numbers> numbers_of_tracks(track_span tracks);

// What the master index is written from, each indexed by database position: every track's
// complete index record and its numbers; and the path order, as database positions.
struct index_source {
    std::span<const std::uint32_t> path_order;
    std::span<track_index_record* const> records;
    std::span<const index_numbers> numbers;
};

// Writes the master index, one entry per track of the path order. Returns false, after
// printing the line that says why, when the file cannot be created or a write, seek or
// close fails.
bool write_master_index(const index_source& source, const char* prefix, std::uint32_t magic, int order);

// The same from the tracks in path order, each with its index record complete, then
// detaches every track's record.
bool build_master_index(track_span path_order, const char* prefix, std::uint32_t magic, int order);

}  // namespace tagcache
