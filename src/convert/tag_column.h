// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The tag values of a library, copied once out of libgpod's tracks into compact columns,
// one per tag kind: the copies, the lookup table that finds a merged kind's distinct
// values, and its hash. Sorting them is column_sorter's job, writing them tag_files'.

#include <cstdint>
#include <memory>
#include <vector>

#include <gpod/itdb.h>

#include "common/compiler.h"
#include "common/format.h"
#include "convert/track_index.h"

namespace tagcache::convert {

// The track's attribute of `kind` as libgpod holds it (nullptr when absent), in ':' form
// for the path. This is the sort key; absent sorts as "".
const char* tag_attribute(const Itdb_Track* track, tag_kind kind);

// One kind's values, copied out of the tracks in database order. libgpod scatters its
// strings over its whole database; sorting and writing from this copy keeps the work in a
// few compact blocks instead of a cache miss per string. The copies live in blocks that
// never move, so filling them copies each byte once.
//
// Title and path columns hold every track's value. The merged kinds' columns hold each
// distinct value once, in order of first appearance, an absent value counting as "" (the
// text it stands for), and map every track to it: their files hold each value once, so
// only the distinct values need sorting.
class tag_column {
  public:
    explicit tag_column(tag_kind kind);
    tag_kind kind() const { return kind_; }

    // Title and path: per track, its value or nullptr when absent. Merged kinds: the
    // distinct values.
    const std::vector<const char*>& text() const { return text_; }
    // Beside text(): each value's length in bytes (0 when absent). Read only once the
    // library has passed its check, which bounds every length.
    const std::vector<std::uint32_t>& lengths() const { return lengths_; }
    // Merged kinds: per track, its value's index in text().
    const std::vector<std::uint32_t>& value_of() const { return value_of_; }
    // Bytes that every non-empty value begins with.
    std::size_t common_prefix_length() const { return shared_; }
    // Database position of the first track whose value is longer than an entry can hold
    // (max_tag_text); no_track when none is.
    static constexpr std::size_t no_track = static_cast<std::size_t>(-1);
    std::size_t first_too_long() const { return first_too_long_; }

    void reserve(std::size_t tracks);
    // Appends the value of the next track, measured by the caller so that it can overlap
    // the cache misses of many values: its length and, for a merged kind (where an absent
    // value is passed as ""), hash(value, length); prefetch_lookup(hash) asks for the
    // memory the lookup will read.
    void append_merged(const char* value, std::size_t length, std::uint32_t hash);  // merged kinds
    void append_text(const char* value, std::size_t length);                        // title, path
    std::uint32_t hash(const char* value, std::size_t length) const;
    QUELMAR_ALWAYS_INLINE void prefetch_lookup(std::uint32_t hash) const
    {
        if (!cells_.empty())
            prefetch(&cells_[hash & mask_]);
    }

  private:
    // Copies n bytes and a terminator; `position` is the track's, for first_too_long.
    const char* copy_value(const char* value, std::size_t n, std::size_t position);
    // Merged kinds: the value's index.
    std::uint32_t find_or_add(const char* value, std::size_t length, std::uint32_t hash);

    tag_kind kind_;
    std::vector<const char*> text_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint32_t> value_of_;
    std::size_t shared_ = 0;
    std::size_t first_too_long_ = no_track;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
    const char* first_value_ = nullptr;  // the first non-empty value
    // Merged kinds: open addressing over the distinct values, kept at most half full. A
    // cell holds 1 + the value's index in text_ (0: free) and its hash, which spares most
    // string compares; 8 bytes, so that the table of a large library stays in the cache.
    struct cell {
        std::uint32_t index_plus_one, hash;
    };
    std::vector<cell> cells_;
    std::size_t mask_ = 0;     // cells_.size() - 1
    std::size_t grow_at_ = 0;  // the number of distinct values at which cells_ doubles
    std::uint64_t seed_;       // of the hash, different in every run
};

// All six kinds' columns, in kind order, in one pass over the tracks.
std::vector<tag_column> copy_columns(track_span tracks);

// The text that stands for the track at database position `position` in the tag file of
// the column's kind: the attribute, or the kind's text for an absent one (tag_kind_info).
// The path keeps its ':' form here; the path file writes it with '/'.
inline const char* tag_value(const tag_column& column, std::size_t position)
{
    const char* value = column.text()[position];
    return value ? value : info(column.kind()).absent.data();
}

// The length of tag_value.
inline std::size_t tag_value_length(const tag_column& column, std::size_t position)
{
    return column.text()[position] ? column.lengths()[position] : info(column.kind()).absent.size();
}

}  // namespace tagcache::convert
