// SPDX-License-Identifier: GPL-2.0-or-later
// The master index, laid out in one block at its tracks' path positions.

#include "convert/master_index.h"

#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "common/compiler.h"
#include "common/format.h"
#include "convert/output_file.h"
#include "convert/prefetch_distances.h"

namespace tagcache::convert {

namespace {

// Each track's record and numbers lie in lines of their own: asking for them ahead
// overlaps the cache misses: the track first, its record (through `userdata`, loaded by
// then) after.
QUELMAR_ALWAYS_INLINE void prefetch_ahead(track_span tracks, std::size_t i)
{
    if (i + prefetch_pointer_distance < tracks.size()) {
        const Itdb_Track* far = tracks[i + prefetch_pointer_distance];
        prefetch(&far->tracklen);
        prefetch(&far->playcount);
        prefetch(&far->userdata);
    }
    if (i + prefetch_target_distance < tracks.size()) {
        // A record may straddle two cache lines.
        if (const auto* record = static_cast<const char*>(tracks[i + prefetch_target_distance]->userdata)) {
            prefetch(record);
            prefetch(record + sizeof(track_index_record) - 1);
        }
    }
}

}  // namespace

void put_index_entry(unsigned char* body, std::uint32_t path_position, const track_index_record& record,
                     const index_numbers& numbers, byte_order order)
{
    const auto put = [&](std::size_t field, std::uint32_t value) {
        put_u32(body + (index_field_offset(path_position, field) - header_size), value, order);
    };
    for (std::size_t kind = 0; kind < tag_kind_count; ++kind)
        put(kind, static_cast<std::uint32_t>(record.offset[kind]));
    // Sized by its values: one left out stops the build instead of writing a zero.
    const std::uint32_t numbered[] = {numbers.year,   numbers.track_number, numbers.bitrate,
                                      numbers.length, numbers.play_count,   numbers.play_time};
    static_assert(std::size(numbered) == number_field_count);
    for (std::size_t i = 0; i < number_field_count; ++i)
        put(first_number_field + i, numbered[i]);
    for (std::size_t f = first_number_field + number_field_count; f < index_field_count; ++f)
        put(f, 0);
}

maybe_failure build_master_index(track_span tracks, const char* prefix, std::uint32_t magic, byte_order order,
                                 deferred_checks& later)
{
    // At most max_tracks entries, so it fits a size_t on every machine.
    const auto body = static_cast<std::size_t>(index_file_size(tracks.size()) - header_size);
    const file_header header{magic, static_cast<std::uint32_t>(body),
                             static_cast<std::uint32_t>(tracks.size())};
    output_file out(index_file_name(prefix), header, order);
    if (out.error())
        return out.error();
    // The zero word and every entry, laid out in place: each entry at its track's path
    // position, while the tracks are walked in the order given. In database order, the
    // order libgpod's records lie in, the walk reads memory in step.
    unsigned char* room = out.reserve(body);
    if (!room)
        return out.error();
    std::memset(room, 0, body);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        prefetch_ahead(tracks, i);
        const Itdb_Track* track = tracks[i];
        const track_index_record& record = record_of(track);
        const auto path_position = static_cast<std::uint32_t>(record.path_position);
        // The path order numbers the tracks 0 to N - 1: a position past that would land
        // outside the body.
        if (!invariant(path_position < tracks.size()))
            return error_writing(index_file_name(prefix),
                                 {"internal error: track " + std::to_string(i) + " has path position " +
                                  std::to_string(path_position) + ", past the last track"});
        put_index_entry(room, path_position, record, numbers_of(track), order);
    }
    out.commit(body);
    return out.finish(later);
}

}  // namespace tagcache::convert
