// SPDX-License-Identifier: GPL-2.0-or-later
// The bucket sort of a column; why its order is the stable strcmp order is set out in the header.

#include "convert/column_sorter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "convert/sort_key.h"

namespace tagcache::convert {

// Unsigned-byte order, as strcmp gives it, not a collation: the player compares bytes.
// Ties go by database position, which makes the order the stable one.
bool column_sorter::before(const short_key& a, const short_key& b) const
{
    if (a.high != b.high)
        return a.high < b.high;
    const key& x = keys_[a.position];
    const key& y = keys_[b.position];
    if (x.low != y.low)
        return x.low < y.low;
    if (x.tail != y.tail) {
        const int by_tail = std::strcmp(x.tail ? x.tail : "", y.tail ? y.tail : "");
        if (by_tail != 0)
            return by_tail < 0;
    }
    return a.position < b.position;
}

void column_sorter::sort_run(short_key* run, std::size_t n, int equal_leading_bits)
{
    // Text spreads its first bytes thinly (digits, one folder of a few dozen), so a bucket
    // can hold thousands of keys: those go on by the next byte, in one more stable pass.
    if (n <= 32 || equal_leading_bits >= 64) {
        std::sort(run, run + n, [this](const short_key& a, const short_key& b) { return before(a, b); });
        return;
    }
    const int shift = std::max(64 - equal_leading_bits - 8, 0);  // the next byte, or the last one of `high`
    std::uint32_t starts[257] = {};
    for (std::size_t i = 0; i < n; ++i)
        ++starts[((run[i].high >> shift) & 0xFF) + 1];
    for (int d = 0; d < 256; ++d) {
        if (starts[d + 1] == n) {  // one byte value for all: nothing to move
            sort_run(run, n, equal_leading_bits + 8);
            return;
        }
        starts[d + 1] += starts[d];
    }
    std::uint32_t next[256];
    std::copy(starts, starts + 256, next);
    for (std::size_t i = 0; i < n; ++i)
        scratch_[next[(run[i].high >> shift) & 0xFF]++] = run[i];
    std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n), run);
    for (int d = 0; d < 256; ++d)
        if (starts[d + 1] - starts[d] > 1)
            sort_run(run + starts[d], starts[d + 1] - starts[d], equal_leading_bits + 8);
}

std::span<const std::uint32_t> column_sorter::sort(const tag_column& column)
{
    const std::size_t count = column.text().size();
    // Grown, never shrunk: the columns differ in size, and growing again would clear memory.
    if (keys_.size() < count) {
        keys_.resize(count);
        bucketed_.resize(count);
        sorted_.resize(count);
    }
    // Bucket 0 holds the empty values ("" and absent), bucket 1 + B the values whose first
    // `bits` bits after the shared prefix are B: about as many buckets as values, up to
    // the first two bytes.
    const int bits = std::clamp(static_cast<int>(std::bit_width(count)), 1, 16);
    const std::size_t bucket_count = 1 + (std::size_t{1} << bits);
    bucket_starts_.assign(bucket_count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // After the prefix all non-empty values share (every path starts
        // ":iPod_Control:Music:F"), 16 bytes decide most comparisons as integer compares.
        key& k = keys_[i];
        k = {0, 0, nullptr, 0};
        const char* value = column.text()[i];
        const std::size_t length = value ? column.lengths()[i] : 0;
        if (length > 0) {
            const auto* rest = reinterpret_cast<const unsigned char*>(value) + column.common_prefix_length();
            const std::size_t left = length - column.common_prefix_length();
            k.high = big_endian_word(rest, left);
            if (left > 8)
                k.low = big_endian_word(rest + 8, left - 8);
            if (left > 16)
                k.tail = reinterpret_cast<const char*>(rest + 16);
            k.bucket = 1 + static_cast<std::uint32_t>(k.high >> (64 - bits));
        }
        ++bucket_starts_[k.bucket + 1];
    }
    for (std::size_t b = 0; b < bucket_count; ++b)
        bucket_starts_[b + 1] += bucket_starts_[b];

    // One stable pass into buckets, then each bucket sorted on its own: the buckets are
    // small enough to stay in the cache, which a sort of the whole array does not.
    bucket_fill_.assign(bucket_starts_.begin(), bucket_starts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i)
        bucketed_[bucket_fill_[keys_[i].bucket]++] = {keys_[i].high, static_cast<std::uint32_t>(i)};
    if (scratch_.size() < count)
        scratch_.resize(count);
    for (std::size_t b = 1; b < bucket_count; ++b)  // bucket 0 is already in database order
        if (bucket_starts_[b + 1] - bucket_starts_[b] > 1)
            sort_run(bucketed_.data() + bucket_starts_[b], bucket_starts_[b + 1] - bucket_starts_[b], bits);

    for (std::size_t i = 0; i < count; ++i)
        sorted_[i] = bucketed_[i].position;
    return {sorted_.data(), count};
}

}  // namespace tagcache::convert
