// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The order of a column's values: stable, by unsigned bytes as strcmp compares them (not
// a collation: the player compares bytes), an absent value counting as "".
//
// Why the fast path gives exactly that order:
// - Keys are the bytes after the prefix that every non-empty value shares (tag_column's
//   common_prefix_length()): skipping bytes that are equal in all values changes no comparison. The
//   empty values, which lack the prefix, go to a bucket of their own that sorts first.
// - A key's next 16 bytes are loaded as two big-endian words, zero-padded past the
//   value's end. Integer order of such words is the unsigned-byte order of the bytes, and
//   a value that ends sorts before a longer one with the same bytes, as with strcmp,
//   because a text holds no zero byte before its end. Bytes past the 16 are compared with
//   strcmp only when both words tie.
// - Buckets split the keys by their leading bits, and a crowded bucket is split again by
//   the next byte; each split keeps the keys' relative order, and what is left is sorted
//   with the database position as the last tie-break, so std::sort's unstable order
//   comes out as the stable one.
// Against a std::stable_sort of the positions by strcmp, in the same rounds (bench
// --against, four shapes, 21 pairs): 1.04-1.10 times as long at 8,000 tracks, 1.10-1.18 at
// 65,535 (1.02 and 0.99 with playlists), the same at 1,000.

#include <cstdint>
#include <span>
#include <vector>

#include "convert/tag_column.h"

namespace tagcache::convert {

// Keeps its working memory from one column to the next, since fresh memory costs a page
// fault per 4 KiB.
class column_sorter {
  public:
    // The column's database positions (merged kinds: its distinct values' indexes) in
    // order. Valid until the next call.
    std::span<const std::uint32_t> sort(const tag_column& column);

  private:
    struct key {
        std::uint64_t high, low;  // 16 bytes after the shared prefix, big-endian, zero-padded
        const char* tail;         // the rest when the value goes on, else nullptr
        std::uint32_t bucket;     // 0 for an empty value, else 1 + its leading bits
    };
    // What the buckets hold: the first 8 bytes decide nearly every comparison, and the rest
    // of the key is looked up by position when they tie. Half the size of a key to move.
    struct short_key {
        std::uint64_t high;
        std::uint32_t position;
    };
    // Sorts a run of `n` keys whose first `equal_leading_bits` bits of `high` are equal.
    void sort_run(short_key* run, std::size_t n, int equal_leading_bits);
    bool before(const short_key& a, const short_key& b) const;

    std::vector<key> keys_;                      // by database position
    std::vector<short_key> bucketed_, scratch_;  // the keys in bucket order; a run's copy
    // bucket_starts_: each bucket's count at [b + 1], then summed into where each starts;
    // bucket_fill_: where each bucket's next key goes while they are placed.
    std::vector<std::uint32_t> bucket_starts_, bucket_fill_, sorted_;
};

}  // namespace tagcache::convert
