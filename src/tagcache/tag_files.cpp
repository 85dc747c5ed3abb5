// SPDX-License-Identifier: GPL-2.0-or-later
#include "tagcache/tag_files.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <sys/random.h>

#include "tagcache/byte_order.h"
#include "tagcache/output_file.h"
#include "tagcache/track_index.h"

namespace tagcache {

const tag_kind_info tag_kinds[tag_kind_count] = {
    {"Building table of Artists\n", true}, {"Building table of Albums\n", true},
    {"Building table of Genres\n", true},  {"Building table of Titles\n", false},
    {"Building table of Paths\n", false},  {"Building table of Composers\n", true},
};

const char* tag_attribute(const Itdb_Track* track, int kind)
{
    switch (kind) {
    case 0: return track->artist;
    case 1: return track->album;
    case 2: return track->genre;
    case 3: return track->title;
    case 4: return track->ipod_path;
    case 5: return track->composer;
    default: return nullptr;
    }
}

const char* tag_value(Itdb_Track* track, int kind)
{
    if (kind < 0 || kind >= tag_kind_count)
        return nullptr;
    if (kind == path_kind && track->ipod_path) {
        for (char* c = track->ipod_path; *c; ++c)
            if (*c == ':')
                *c = '/';
    }
    const char* value = tag_attribute(track, kind);
    if (value)
        return value;
    return kind == 3 ? " " : "";
}

std::string tag_file_name(const char* prefix, int kind)
{
    return std::string(prefix) + "_" + std::to_string(kind) + ".tcd";
}

namespace {

std::uint64_t load_u64(const char* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

std::uint32_t load_u32(const char* p)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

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
            h = ((h ^ load_u64(p + i)) * 0xBF58476D1CE4E5B9u) ^ (h >> 31);
        h ^= load_u64(p + n - 8);
    } else if (n >= 4) {
        h ^= (std::uint64_t{load_u32(p)} << 32) | load_u32(p + n - 4);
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

const char* tag_column::keep(const char* value, std::size_t n, std::size_t position)
{
    if (block_left_ < n + 1) {
        const std::size_t size = std::max<std::size_t>(n + 1, 256 * 1024);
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
        shared = n;
    } else if (n > 0 && (n < shared || std::memcmp(value, first_value_, shared) != 0)) {
        // Most values keep the whole prefix, which one memcmp confirms.
        std::size_t common = 0;
        while (common < shared && copy[common] == first_value_[common])
            ++common;
        shared = common;
    }
    if (n > max_tag_text && first_too_long == no_track)
        first_too_long = position;
    return copy;
}

tag_column::tag_column(int kind_) : kind(kind_), seed_(hash_seed()) {}

std::uint32_t tag_column::hash(const char* value, std::size_t length) const
{
    return hash_of(value, length, seed_);
}

std::uint32_t tag_column::find_or_add(const char* value, std::size_t length, std::uint32_t hash)
{
    if (text.size() >= grow_at_) {
        // Kept at most half full, so a lookup rarely probes more than a slot or two.
        std::vector<slot> grown(std::max<std::size_t>(1024, 2 * slots_.size()));
        const std::size_t mask = grown.size() - 1;
        for (const slot& s : slots_) {
            if (s.index_plus_one == 0)
                continue;
            std::size_t i = s.hash & mask;
            while (grown[i].index_plus_one != 0)
                i = (i + 1) & mask;
            grown[i] = s;
        }
        slots_ = std::move(grown);
        mask_ = mask;
        grow_at_ = slots_.size() / 2;
    }
    std::size_t i = hash & mask_;
    for (; slots_[i].index_plus_one != 0; i = (i + 1) & mask_) {
        const std::uint32_t index = slots_[i].index_plus_one - 1;
        if (slots_[i].hash == hash && lengths[index] == length &&
            std::memcmp(text[index], value, length) == 0)
            return index;
    }
    const auto index = static_cast<std::uint32_t>(text.size());
    text.push_back(keep(value, length, value_of.size()));
    lengths.push_back(static_cast<std::uint32_t>(length));
    slots_[i] = {index + 1, hash};
    return index;
}

void tag_column::reserve(std::size_t tracks)
{
    if (tag_kinds[kind].merged) {
        value_of.reserve(tracks);
    } else {
        text.reserve(tracks);
        lengths.reserve(tracks);
    }
}

void tag_column::append_merged(const char* value, std::size_t length, std::uint32_t hash)
{
    value_of.push_back(find_or_add(value, length, hash));
}

void tag_column::append_text(const char* value, std::size_t length)
{
    text.push_back(value ? keep(value, length, text.size()) : nullptr);
    lengths.push_back(static_cast<std::uint32_t>(length));
}

void tag_column::append(const char* value)
{
    if (tag_kinds[kind].merged) {
        if (!value)
            value = "";
        const std::size_t length = std::strlen(value);
        append_merged(value, length, hash(value, length));
    } else {
        append_text(value, value ? std::strlen(value) : 0);
    }
}

tag_column copy_column(track_span tracks, int kind)
{
    tag_column column(kind);
    column.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        column.append(tag_attribute(tracks[i], kind));
    }
    return column;
}

namespace {

// libgpod's records and strings lie far apart in a large library, so the copy asks for
// them ahead: a record's string fields 48 tracks ahead, and the strings themselves 16
// tracks ahead, when those fields have arrived. Near the end it asks for the last track
// again, and for an absent string it asks for address 0: a prefetch never faults.
// Always inlined: GCC takes a function that only prefetches for one without effects and
// drops the calls to it.
[[gnu::always_inline]] inline void prefetch_track_strings(track_span tracks, std::size_t i)
{
    const Itdb_Track* far = tracks[std::min(i + 48, tracks.size() - 1)];
    // The six fields span the record's first two cache lines.
    __builtin_prefetch(&far->title);
    __builtin_prefetch(&far->composer);
    const Itdb_Track* near = tracks[std::min(i + 16, tracks.size() - 1)];
#pragma GCC unroll 6
    for (int kind = 0; kind < tag_kind_count; ++kind)
        __builtin_prefetch(tag_attribute(near, kind));
}

}  // namespace

std::vector<tag_column> copy_columns(track_span tracks)
{
    std::vector<tag_column> columns;
    columns.reserve(tag_kind_count);
    for (int kind = 0; kind < tag_kind_count; ++kind) {
        columns.emplace_back(kind);
        columns.back().reserve(tracks.size());
    }
    // In batches: first every string of a batch of tracks is measured and each merged
    // value's lookup slot asked for, then the batch is appended. The lookups' cache misses
    // overlap this way, and the measuring loop stays small.
    constexpr std::size_t batch = 16;
    const char* values[batch][tag_kind_count];
    std::size_t lengths[batch][tag_kind_count];
    std::uint32_t hashes[batch][tag_kind_count];
    for (std::size_t start = 0; start < tracks.size(); start += batch) {
        const std::size_t count = std::min(batch, tracks.size() - start);
        for (std::size_t j = 0; j < count; ++j) {
            prefetch_track_strings(tracks, start + j);
            // Unrolled, so that each kind's field and whether it merges are constants.
#pragma GCC unroll 6
            for (int kind = 0; kind < tag_kind_count; ++kind) {
                const tag_column& column = columns[static_cast<std::size_t>(kind)];
                const char* value = tag_attribute(tracks[start + j], kind);
                if (!value && tag_kinds[kind].merged)
                    value = "";  // the text an absent value stands for, and merges with
                const std::size_t length = value ? std::strlen(value) : 0;
                values[j][kind] = value;
                lengths[j][kind] = length;
                hashes[j][kind] = 0;
                if (tag_kinds[kind].merged) {
                    hashes[j][kind] = column.hash(value, length);
                    column.prefetch(hashes[j][kind]);
                }
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
#pragma GCC unroll 6
            for (int kind = 0; kind < tag_kind_count; ++kind) {
                tag_column& column = columns[static_cast<std::size_t>(kind)];
                if (tag_kinds[kind].merged)
                    column.append_merged(values[j][kind], lengths[j][kind], hashes[j][kind]);
                else
                    column.append_text(values[j][kind], lengths[j][kind]);
            }
        }
    }
    return columns;
}

namespace {

// The first min(left, 8) bytes at `p` as a big-endian word, zero-padded: integer order of
// such words is the unsigned-byte order of the bytes.
std::uint64_t big_endian_word(const unsigned char* p, std::size_t left)
{
    if (left >= 8) {
        const std::uint64_t word = load_u64(reinterpret_cast<const char*>(p));
        return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
    }
    std::uint64_t word = 0;
    for (std::size_t n = 0; n < left; ++n)
        word |= std::uint64_t{p[n]} << (8 * (7 - n));
    return word;
}

}  // namespace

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

void column_sorter::sort_run(short_key* run, std::size_t n, int known)
{
    // Text spreads its first bytes thinly (digits, one folder of a few dozen), so a bucket
    // can hold thousands of keys: those go on by the next byte, in one more stable pass.
    if (n <= 32 || known >= 64) {
        std::sort(run, run + n, [this](const short_key& a, const short_key& b) { return before(a, b); });
        return;
    }
    const int shift = std::max(64 - known - 8, 0);  // the next byte, or the last one of `high`
    std::uint32_t starts[257] = {};
    for (std::size_t i = 0; i < n; ++i)
        ++starts[((run[i].high >> shift) & 0xFF) + 1];
    for (int d = 0; d < 256; ++d) {
        if (starts[d + 1] == n) {  // one byte value for all: nothing to move
            sort_run(run, n, known + 8);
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
            sort_run(run + starts[d], starts[d + 1] - starts[d], known + 8);
}

std::span<const std::uint32_t> column_sorter::sort(const tag_column& column)
{
    const std::size_t count = column.text.size();
    // Grown, never shrunk: the columns differ in size, and growing again would clear memory.
    if (keys_.size() < count) {
        keys_.resize(count);
        spread_.resize(count);
        sorted_.resize(count);
    }
    // Bucket 0 holds the empty values ("" and absent), bucket 1 + B the values whose first
    // `bits` bits after the shared prefix are B: about as many buckets as values, up to
    // the first two bytes.
    const int bits = std::clamp(static_cast<int>(std::bit_width(count)), 1, 16);
    const std::size_t bucket_count = 1 + (std::size_t{1} << bits);
    counts_.assign(bucket_count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // After the prefix all non-empty values share (every path starts
        // ":iPod_Control:Music:F"), 16 bytes decide most comparisons as integer compares.
        key& k = keys_[i];
        k = {0, 0, nullptr, 0};
        const char* value = column.text[i];
        const std::size_t length = value ? column.lengths[i] : 0;
        if (length > 0) {
            const auto* rest = reinterpret_cast<const unsigned char*>(value) + column.shared;
            const std::size_t left = length - column.shared;
            k.high = big_endian_word(rest, left);
            if (left > 8)
                k.low = big_endian_word(rest + 8, left - 8);
            if (left > 16)
                k.tail = reinterpret_cast<const char*>(rest + 16);
            k.bucket = 1 + static_cast<std::uint32_t>(k.high >> (64 - bits));
        }
        ++counts_[k.bucket + 1];
    }
    for (std::size_t b = 0; b < bucket_count; ++b)
        counts_[b + 1] += counts_[b];

    // One stable pass into buckets, then each bucket sorted on its own: the buckets are
    // small enough to stay in the cache, which a sort of the whole array does not.
    next_.assign(counts_.begin(), counts_.end() - 1);
    for (std::size_t i = 0; i < count; ++i)
        spread_[next_[keys_[i].bucket]++] = {keys_[i].high, static_cast<std::uint32_t>(i)};
    if (scratch_.size() < count)
        scratch_.resize(count);
    for (std::size_t b = 1; b < bucket_count; ++b)  // bucket 0 is already in database order
        if (counts_[b + 1] - counts_[b] > 1)
            sort_run(spread_.data() + counts_[b], counts_[b + 1] - counts_[b], bits);

    for (std::size_t i = 0; i < count; ++i)
        sorted_[i] = spread_[i].position;
    return {sorted_.data(), count};
}

namespace {

// Lays out the entry for `text` (n bytes) at `out`, which has room for n + 8 bytes.
std::size_t encode_tag_entry(unsigned char* out, const char* text, std::size_t n, std::uint32_t index,
                             int order)
{
    const std::size_t length = (n + 4) & ~std::size_t{3};
    store_u16(out, static_cast<std::uint32_t>(length), order);
    store_u16(out + 2, index, order);
    // The entry's last word zeroed first: the text overwrites what it covers of it and
    // leaves the terminator and fill.
    std::memset(out + length, 0, 4);
    std::memcpy(out + 4, text, n);
    return 4 + length;
}

}  // namespace

int put_tag_entry(std::FILE* out, const char* text, std::uint32_t index, int order)
{
    const std::size_t n = std::strlen(text);
    std::vector<unsigned char> entry(n + 8);
    const std::size_t size = encode_tag_entry(entry.data(), text, n, index, order);
    return static_cast<int>(std::fwrite(entry.data(), size, 1, out));
}

bool build_tag_file(track_span tracks, const char* prefix, int kind, std::uint32_t magic, int order)
{
    // The records side by side, as the driver keeps them, and the offsets copied back.
    std::vector<track_index_record> records(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        records[i] = record_of(tracks[i]);
    const tag_column column = copy_column(tracks, kind);
    column_sorter sorter;
    const bool written = write_tag_file({records, column, sorter.sort(column)}, prefix, magic, order);
    for (std::size_t i = 0; i < tracks.size(); ++i)
        record_of(tracks[i]).slot[kind] = records[i].slot[kind];
    return written;
}

bool write_tag_file(const tag_source& source, const char* prefix, std::uint32_t magic, int order)
{
    const tag_column& column = source.column;
    output_file out(tag_file_name(prefix, column.kind));
    if (!out.is_open())
        return false;

    const bool merged = tag_kinds[column.kind].merged;
    std::vector<std::uint32_t> offset_of_value(merged ? column.text.size() : 0);
    auto offset = static_cast<std::uint32_t>(header_size);
    const std::span<const std::uint32_t> sorted = source.sorted;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Sorted order jumps about the copies and records: asking ahead overlaps the cache
        // misses. Pointers 16 steps ahead, what they point to (loaded by then) 8 steps ahead;
        // a record may straddle two cache lines.
        if (i + 16 < sorted.size()) {
            __builtin_prefetch(&column.text[sorted[i + 16]]);
            __builtin_prefetch(&column.lengths[sorted[i + 16]]);
        }
        if (i + 8 < sorted.size()) {
            __builtin_prefetch(column.text[sorted[i + 8]]);
            if (!merged) {
                const track_index_record& ahead = source.records[sorted[i + 8]];
                __builtin_prefetch(&ahead.slot[0], 1);
                __builtin_prefetch(&ahead.slot[path_position_slot], 1);
            }
        }
        const std::uint32_t position = sorted[i];
        const char* value = column_text(column, position);
        const std::uint32_t index =
            merged ? merged_index
                   : static_cast<std::uint32_t>(source.records[position].slot[path_position_slot]);
        const std::size_t n = column_length(column, position);
        unsigned char* room = out.reserve(n + 8);
        if (!room)
            return false;
        const std::size_t size = encode_tag_entry(room, value, n, index, order);
        if (column.kind == path_kind) {
            // The '/' form, written from the copy: libgpod's strings stay as read. A select,
            // not a conditional store, so the compiler can vectorise it.
            for (unsigned char* c = room + 4; c != room + 4 + n; ++c)
                *c = *c == ':' ? '/' : *c;
        }
        out.commit(size);
        if (merged)
            offset_of_value[position] = offset;
        else
            source.records[position].slot[column.kind] = static_cast<std::int32_t>(offset);
        offset += static_cast<std::uint32_t>(size);
    }
    if (merged) {
        for (std::size_t i = 0; i < column.value_of.size(); ++i)
            source.records[i].slot[column.kind] =
                static_cast<std::int32_t>(offset_of_value[column.value_of[i]]);
    }
    return out.finish(magic, static_cast<std::uint32_t>(source.sorted.size()), order);
}

}  // namespace tagcache
