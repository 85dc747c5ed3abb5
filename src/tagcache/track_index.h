// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The track index record: where a track's entries stand in the six tag files, and its
// position in path order. One record per track, attached to the track's `userdata` slot
// from indexing until the track's master index entry is written.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <gpod/itdb.h>

namespace tagcache {

constexpr int path_position_slot = 6;

struct track_index_record {
    std::int32_t slot[7];  // 0-5: byte offset in tag file 0-5; 6: path position
};

// All records of a run live in one block, owned by the driver; tracks point into it.
using record_block = std::unique_ptr<track_index_record[]>;

// The block for `count` records, or nullptr when it cannot be allocated.
record_block allocate_records(std::size_t count);

// The record attached to `track`. The track must have one.
inline track_index_record& record_of(const Itdb_Track* track)
{
    return *static_cast<track_index_record*>(track->userdata);
}

inline void attach_record(Itdb_Track* track, track_index_record* record)
{
    track->userdata = record;
}

// Ends the record's life for this track, so that libgpod finds `userdata` empty.
inline void detach_record(Itdb_Track* track)
{
    track->userdata = nullptr;
}

}  // namespace tagcache
