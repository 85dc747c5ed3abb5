// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The six tag files: the sorted values of one string tag each, as tag entries, and the
// offsets of those entries stored in the tracks' index records.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/format.h"
#include "convert/failure.h"
#include "convert/output_file.h"
#include "convert/tag_column.h"
#include "convert/track_index.h"

namespace tagcache::convert {

// Lays out one tag entry for the `n` bytes of `text` at `out`, which has room for n + 8
// bytes: u16 length (tag_entry_length(n)), u16 `index`, the text, its terminator and
// zero fill up to the length, both fields in the given byte order. Returns the entry's
// size in bytes, 4 + its length. The bytes past the entry are left as they were.
std::size_t put_tag_entry(unsigned char* out, const char* text, std::size_t n, std::uint32_t index,
                          byte_order order);

// What one tag file is made of: the kind's column, its order from column_sorter (for the
// path kind the path order itself, whose key and sort are the same), and the tracks'
// records side by side in database order.
struct tag_source {
    std::span<track_index_record> records;
    const tag_column& column;
    std::span<const std::uint32_t> sorted;
};

// The size in bytes of the tag file of the column's kind, header included: known before
// it is written.
std::uint64_t tag_file_size(const tag_column& column);

// Writes the tag file PREFIX_K.tcd of the column's kind K (to its staged name, see
// staged_cache.h) and stores in offset[K] of every record the offset of its track's entry.
// Every record must hold its path position. Paths are written in '/' form, from the
// column's copy: libgpod's strings stay as read. Returns why it failed when the file
// cannot be created or a write fails; the flush and read back are left to `later` (see
// output_file::finish).
maybe_failure build_tag_file(const tag_source& source, const char* prefix, std::uint32_t magic,
                             byte_order order, deferred_checks& later);

}  // namespace tagcache::convert
