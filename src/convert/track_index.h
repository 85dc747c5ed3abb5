// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The tracks as the converter sees them, and their track index records: where a track's
// entries stand in the six tag files, and its position in path order. One record per
// track, attached to the track's `userdata` slot for the life of the records' owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <gpod/itdb.h>

#include "common/format.h"

namespace tagcache::convert {

// Track pointers (libgpod owns the tracks), in database order unless said otherwise.
using track_span = std::span<Itdb_Track* const>;

struct track_index_record {
    std::int32_t offset[tag_kind_count];  // of the track's entry in tag file K, by kind number
    std::int32_t path_position;
};

// The record attached to `track`. The track must have one.
inline track_index_record& record_of(const Itdb_Track* track)
{
    return *static_cast<track_index_record*>(track->userdata);
}

// The one owner of a run's records. It allocates one record per track, side by side in
// database order like the tag columns, stores each track's path position, attaches the
// records, and detaches them all when it goes, however the run ends, so that libgpod
// finds every `userdata` empty. Allocation failure throws std::bad_alloc.
class track_records {
  public:
    // `path_order`: the database positions of the tracks in path order.
    track_records(track_span tracks, std::span<const std::uint32_t> path_order);
    ~track_records();
    track_records(const track_records&) = delete;
    track_records& operator=(const track_records&) = delete;

    // Record i belongs to the track at database position i.
    std::span<track_index_record> all() const { return {records_.get(), tracks_.size()}; }

  private:
    track_span tracks_;
    std::unique_ptr<track_index_record[]> records_;
};

}  // namespace tagcache::convert
