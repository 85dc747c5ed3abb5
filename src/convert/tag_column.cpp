// SPDX-License-Identifier: GPL-2.0-or-later
// The copy pass over libgpod's tracks, the value blocks and the lookup table of the merged kinds.

#include "convert/tag_column.h"
#include "convert/prefetch_distances.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/random.h>

#include "convert/sort_key.h"

namespace tagcache::convert {

const char* tag_attribute(const Itdb_Track* track, tag_kind kind)
{
    switch (kind) {
    case tag_kind::artist: return track->artist;
    case tag_kind::album: return track->album;
    case tag_kind::genre: return track->genre;
    case tag_kind::title: return track->title;
    case tag_kind::path: return track->ipod_path;
    case tag_kind::composer: return track->composer;
    }
    return nullptr;
}

namespace {

// Different in every run, so that no database can be made whose values all collide in
// the lookup table (which would make finding them again take quadratic time). The output
// does not depend on it.
std::uint64_t hash_seed()
{
    static const std::uint64_t seed = [] {
        std::uint64_t value = 0;
        if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
            value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return value;
    }();
    return seed;
}

// A hash of the n bytes at `p`, eight at a time; the last word overlaps the one before
// rather than reading past the end.
std::uint32_t hash_of(const char* p, std::size_t n, std::uint64_t seed)
{
    std::uint64_t h = seed ^ n;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            h = ((h ^ load_native_u64(p + i)) * 0xBF58476D1CE4E5B9u) ^ (h >> 31);
        h ^= load_native_u64(p + n - 8);
    } else if (n >= 4) {
        h ^= (std::uint64_t{load_native_u32(p)} << 32) | load_native_u32(p + n - 4);
    } else if (n > 0) {
        h ^= (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
             (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
             static_cast<unsigned char>(p[n - 1]);
    }
    h *= 0x94D049BB133111EBu;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return static_cast<std::uint32_t>(h >> 32);
}

}  // namespace

const char* tag_column::copy_value(const char* value, std::size_t n, std::size_t position)
{
    if (block_left_ < n + 1) {
        // From 16 KiB, doubling up to 256 KiB: a small library's six columns then fit in
        // the memory libgpod has freed, and a large one's still take few blocks. Against
        // blocks of 256 KiB from the first, at 1,000 tracks: a peak of 1.084 times the plain
        // load's with playlists instead of 1.121, 1.033 instead of 1.037 without; the same
        // at 8,000, and in time.
        const std::size_t grown = std::size_t{16 * 1024} << std::min<std::size_t>(blocks_.size(), 4);
        const std::size_t size = std::max<std::size_t>(n + 1, grown);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        block_next_ = blocks_.back().get();
        block_left_ = size;
    }
    char* copy = block_next_;
    std::memcpy(copy, value, n);
    copy[n] = '\0';
    block_next_ += n + 1;
    block_left_ -= n + 1;

    if (n > 0 && !first_value_) {
        first_value_ = copy;
        shared_ = n;
    } else if (n > 0 && (n < shared_ || std::memcmp(value, first_value_, shared_) != 0)) {
        // Most values keep the whole prefix, which one memcmp confirms.
        std::size_t common = 0;
        while (common < shared_ && copy[common] == first_value_[common])
            ++common;
        shared_ = common;
    }
    if (n > max_tag_text && first_too_long_ == no_track)
        first_too_long_ = position;
    return copy;
}

tag_column::tag_column(tag_kind kind) : kind_(kind), seed_(hash_seed()) {}

std::uint32_t tag_column::hash(const char* value, std::size_t length) const
{
    return hash_of(value, length, seed_);
}

std::uint32_t tag_column::find_or_add(const char* value, std::size_t length, std::uint32_t hash)
{
    if (text_.size() >= grow_at_) {
        // Kept at most half full, so a lookup rarely probes more than a slot or two.
        std::vector<cell> grown(std::max<std::size_t>(1024, 2 * cells_.size()));
        const std::size_t mask = grown.size() - 1;
        for (const cell& c : cells_) {
            if (c.index_plus_one == 0)
                continue;
            std::size_t i = c.hash & mask;
            while (grown[i].index_plus_one != 0)
                i = (i + 1) & mask;
            grown[i] = c;
        }
        cells_ = std::move(grown);
        mask_ = mask;
        grow_at_ = cells_.size() / 2;
    }
    std::size_t i = hash & mask_;
    for (; cells_[i].index_plus_one != 0; i = (i + 1) & mask_) {
        const std::uint32_t index = cells_[i].index_plus_one - 1;
        if (cells_[i].hash == hash && lengths_[index] == length &&
            std::memcmp(text_[index], value, length) == 0)
            return index;
    }
    const auto index = static_cast<std::uint32_t>(text_.size());
    text_.push_back(copy_value(value, length, value_of_.size()));
    lengths_.push_back(static_cast<std::uint32_t>(length));
    cells_[i] = {index + 1, hash};
    return index;
}

void tag_column::reserve(std::size_t tracks)
{
    if (info(kind_).merged()) {
        value_of_.reserve(tracks);
    } else {
        text_.reserve(tracks);
        lengths_.reserve(tracks);
    }
}

void tag_column::append_merged(const char* value, std::size_t length, std::uint32_t hash)
{
    value_of_.push_back(find_or_add(value, length, hash));
}

void tag_column::append_text(const char* value, std::size_t length)
{
    text_.push_back(value ? copy_value(value, length, text_.size()) : nullptr);
    lengths_.push_back(static_cast<std::uint32_t>(length));
}

namespace {

// libgpod's records and strings lie far apart in a large library, so the copy asks for
// them ahead: a record's string fields first, then the strings themselves, when those
// fields have arrived. Near the end it asks for the last track again, and for an absent
// string it asks for address 0: a prefetch never faults.
QUELMAR_ALWAYS_INLINE void prefetch_track_strings(track_span tracks, std::size_t i)
{
    const Itdb_Track* far = tracks[std::min(i + prefetch_record_distance, tracks.size() - 1)];
    // The six fields span the record's first two cache lines.
    prefetch(&far->title);
    prefetch(&far->composer);
    const Itdb_Track* near = tracks[std::min(i + prefetch_pointer_distance, tracks.size() - 1)];
    for (const tag_kind kind : all_tag_kinds)
        prefetch(tag_attribute(near, kind));
}

}  // namespace

std::vector<tag_column> copy_columns(track_span tracks)
{
    std::vector<tag_column> columns;
    columns.reserve(tag_kind_count);
    for (const tag_kind kind : all_tag_kinds) {
        columns.emplace_back(kind);
        columns.back().reserve(tracks.size());
    }
    // In batches: first every string of a batch of tracks is measured and each merged
    // value's lookup slot asked for, then the batch is appended. The lookups' cache misses
    // overlap this way, and the measuring loop stays small. Against batches of one, in the
    // same rounds, at 65,535 tracks: 1.03 times as long on the tmpfs, and with playlists
    // 1.03 and 1.09 on the disk; at 1,000 and 8,000 the same within the noise (0.98-1.04).
    constexpr std::size_t batch = 16;
    const char* values[batch][tag_kind_count];
    std::size_t lengths[batch][tag_kind_count];
    std::uint32_t hashes[batch][tag_kind_count];
    for (std::size_t start = 0; start < tracks.size(); start += batch) {
        const std::size_t count = std::min(batch, tracks.size() - start);
        for (std::size_t j = 0; j < count; ++j) {
            prefetch_track_strings(tracks, start + j);
            for (std::size_t k = 0; k < tag_kind_count; ++k) {
                const tag_kind kind = all_tag_kinds[k];
                const tag_column& column = columns[k];
                const char* value = tag_attribute(tracks[start + j], kind);
                if (!value && info(kind).merged())
                    value = "";  // the text an absent value stands for, and merges with
                const std::size_t length = value ? std::strlen(value) : 0;
                values[j][k] = value;
                lengths[j][k] = length;
                hashes[j][k] = 0;
                if (info(kind).merged()) {
                    hashes[j][k] = column.hash(value, length);
                    column.prefetch_lookup(hashes[j][k]);
                }
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t k = 0; k < tag_kind_count; ++k) {
                tag_column& column = columns[k];
                if (info(all_tag_kinds[k]).merged())
                    column.append_merged(values[j][k], lengths[j][k], hashes[j][k]);
                else
                    column.append_text(values[j][k], lengths[j][k]);
            }
        }
    }
    return columns;
}

}  // namespace tagcache::convert
