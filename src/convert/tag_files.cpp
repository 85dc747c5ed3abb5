// SPDX-License-Identifier: GPL-2.0-or-later
// The tag entry encoder and the writer of one tag file.

#include "convert/tag_files.h"

#include <cstring>

#include "common/byte_order.h"
#include "common/compiler.h"
#include "convert/output_file.h"
#include "convert/prefetch_distances.h"

namespace tagcache::convert {

std::size_t put_tag_entry(unsigned char* out, const char* text, std::size_t n, std::uint32_t index,
                          byte_order order)
{
    const std::size_t length = tag_entry_length(n);
    put_u16(out, static_cast<std::uint32_t>(length), order);
    put_u16(out + 2, index, order);
    // The entry's last word zeroed first: the text overwrites what it covers of it and
    // leaves the terminator and fill.
    std::memset(out + length, 0, 4);
    std::memcpy(out + tag_entry_header_size, text, n);
    return tag_entry_header_size + length;
}

namespace {

// Writes the entries of `source` in sorted order into `out`; `offset_of` gets each entry's
// offset, by the column position it was written for (a value of a merged kind, a track of
// the others).
maybe_failure write_entries(const tag_source& source, output_file& out, byte_order order,
                            std::vector<std::uint32_t>& offset_of)
{
    const tag_column& column = source.column;
    const tag_kind kind = column.kind();
    const bool merged = info(kind).merged();
    auto offset = static_cast<std::uint32_t>(header_size);
    const std::span<const std::uint32_t> sorted = source.sorted;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Sorted order jumps about the copies and records: asking ahead overlaps the cache
        // misses: the pointers first, what they point to once they are loaded.
        if (const std::size_t ahead = i + prefetch_pointer_distance; ahead < sorted.size()) {
            prefetch(&column.text()[sorted[ahead]]);
            prefetch(&column.lengths()[sorted[ahead]]);
        }
        if (const std::size_t ahead = i + prefetch_target_distance; ahead < sorted.size()) {
            prefetch(column.text()[sorted[ahead]]);
            if (!merged)
                prefetch(&source.records[sorted[ahead]].path_position);
        }
        const std::uint32_t position = sorted[i];
        const char* value = tag_value(column, position);
        const std::uint32_t index =
            merged ? merged_index : static_cast<std::uint32_t>(source.records[position].path_position);
        const std::size_t n = tag_value_length(column, position);
        unsigned char* room = out.reserve(n + 8);
        if (!room)
            return out.error();
        const std::size_t size = put_tag_entry(room, value, n, index, order);
        if (info(kind).slashed) {
            // The '/' form, written from the copy: libgpod's strings stay as read. A select,
            // not a conditional store, so the compiler can vectorise it.
            for (unsigned char* c = room + tag_entry_header_size; c != room + tag_entry_header_size + n; ++c)
                *c = *c == ':' ? '/' : *c;
        }
        out.commit(size);
        offset_of[position] = offset;
        offset += static_cast<std::uint32_t>(size);
    }
    return {};
}

// The file's body length, known before it is written: the sorted order holds every value
// of the column once (each distinct value of a merged kind, each track of the others), so
// the entries' sizes are summed in column order, which reads the lengths in step.
std::uint32_t body_size(const tag_column& column)
{
    std::uint64_t size = 0;
    for (std::size_t position = 0; position < column.text().size(); ++position)
        size += tag_entry_header_size + tag_entry_length(tag_value_length(column, position));
    // The library check bounds every value and the track count, so that this fits.
    return static_cast<std::uint32_t>(size);
}

// Slot K of every record: the offset of its track's entry (its value's, for a merged kind).
void store_offsets(const tag_source& source, const std::vector<std::uint32_t>& offset_of)
{
    const std::size_t kind_number = number(source.column.kind());
    if (info(source.column.kind()).merged()) {
        const std::vector<std::uint32_t>& value_of = source.column.value_of();
        for (std::size_t i = 0; i < value_of.size(); ++i)
            source.records[i].offset[kind_number] = static_cast<std::int32_t>(offset_of[value_of[i]]);
    } else {
        for (std::size_t i = 0; i < source.records.size(); ++i)
            source.records[i].offset[kind_number] = static_cast<std::int32_t>(offset_of[i]);
    }
}

}  // namespace

std::uint64_t tag_file_size(const tag_column& column)
{
    return header_size + std::uint64_t{body_size(column)};
}

maybe_failure build_tag_file(const tag_source& source, const char* prefix, std::uint32_t magic,
                             byte_order order, deferred_checks& later)
{
    const file_header header{magic, body_size(source.column),
                             static_cast<std::uint32_t>(source.sorted.size())};
    output_file out(tag_file_name(prefix, source.column.kind()), header, order);
    if (out.error())
        return out.error();
    std::vector<std::uint32_t> offset_of(source.column.text().size());
    if (maybe_failure failed = write_entries(source, out, order, offset_of))
        return failed;
    store_offsets(source, offset_of);
    return out.finish(later);
}

}  // namespace tagcache::convert
