// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The master index: one 56-byte entry per track, in path order, pointing into the six tag
// files and carrying the track's numeric tags.

#include <cstdint>
#include <string>

#include <gpod/itdb.h>

#include "convert/failure.h"
#include "convert/output_file.h"
#include "convert/track_index.h"

namespace tagcache::convert {

struct index_numbers {
    std::uint32_t year, track_number, bitrate, length, play_count, play_time;
    bool operator==(const index_numbers&) const = default;
};

// Fields 6-11 of a track's index entry. Rated tracks: length in whole seconds (at least 1),
// play count at least 1, play time = rating * length * play count (low 32 bits) / 100.
// Unrated tracks: length in milliseconds, the play count as it is, play time 0.
// All in unsigned 32-bit arithmetic, so any value libgpod hands over is defined. Here and
// constexpr so that a test evaluates it at compile time too, where a signed overflow does
// not build.
constexpr index_numbers numbers_of(const Itdb_Track* track)
{
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    index_numbers n{};
    n.year = u(track->year);
    n.track_number = u(track->cd_nr) * 100u + u(track->track_nr);
    n.bitrate = u(track->bitrate);
    if (track->rating != 0) {
        // Seconds truncated toward zero, as a signed division does.
        n.length = u(track->tracklen / 1000);
        if (n.length == 0)
            n.length = 1;
        n.play_count = track->playcount != 0 ? track->playcount : 1u;
        n.play_time = track->rating * n.length * n.play_count / 100u;
    } else {
        n.length = u(track->tracklen);
        n.play_count = track->playcount;
        n.play_time = 0;
    }
    return n;
}

// Lays out the index entry of the track at `path_position` in the master index body
// `body` (the file from its header's end, with room for the entry): fields 0-5 the offsets
// in `record`'s offsets, then `numbers`, then two zero fields, each a u32 in the given
// byte order, where index_field_offset places them.
void put_index_entry(unsigned char* body, std::uint32_t path_position, const track_index_record& record,
                     const index_numbers& numbers, byte_order order);

// Writes the master index PREFIX_idx.tcd (to its staged name, see staged_cache.h) from
// `tracks` (in any order, each with its index record complete): the entry of each at its
// path position (`path_position`), the path positions being 0 to N - 1. Returns why it failed
// when the file cannot be created or a write fails; the flush and read back are left to
// `later` (see output_file::finish).
maybe_failure build_master_index(track_span tracks, const char* prefix, std::uint32_t magic, byte_order order,
                                 deferred_checks& later);

}  // namespace tagcache::convert
