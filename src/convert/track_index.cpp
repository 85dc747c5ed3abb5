// SPDX-License-Identifier: GPL-2.0-or-later
// The records' one owner: allocation, path positions, attach and detach.

#include "convert/track_index.h"

#include "common/compiler.h"
#include "convert/prefetch_distances.h"

namespace tagcache::convert {

track_records::track_records(track_span tracks, std::span<const std::uint32_t> path_order)
    : tracks_(tracks), records_(std::make_unique_for_overwrite<track_index_record[]>(tracks.size()))
{
    // A path order that is not one position per track would write outside the records:
    // stopped in every build, with a line that says which invariant broke.
    constexpr const char* not_one_per_track =
        "internal error: the path order is not one position per track\n";
    if (path_order.size() != tracks.size()) [[unlikely]]
        broken_invariant(not_one_per_track);
    for (std::size_t path_position = 0; path_position < path_order.size(); ++path_position) {
        if (path_order[path_position] >= tracks.size()) [[unlikely]]
            broken_invariant(not_one_per_track);
        records_[path_order[path_position]].path_position = static_cast<std::int32_t>(path_position);
    }
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // Each `userdata` is a cache miss of its own: ask for the ones ahead.
        if (i + prefetch_pointer_distance < tracks.size())
            prefetch_for_write(&tracks[i + prefetch_pointer_distance]->userdata);
        tracks[i]->userdata = &records_[i];
    }
}

track_records::~track_records()
{
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (i + prefetch_pointer_distance < tracks_.size())
            prefetch_for_write(&tracks_[i + prefetch_pointer_distance]->userdata);
        tracks_[i]->userdata = nullptr;
    }
}

}  // namespace tagcache::convert
