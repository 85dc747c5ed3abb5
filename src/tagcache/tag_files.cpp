#include "tagcache/tag_files.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

void tag_column::append(const char* value)
{
    const std::size_t position = text.size();
    if (!value) {
        text.push_back(nullptr);
        return;
    }
    const std::size_t n = std::strlen(value);
    if (block_left_ < n + 1) {
        const std::size_t size = std::max<std::size_t>(n + 1, 256 * 1024);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        block_next_ = blocks_.back().get();
        block_left_ = size;
    }
    char* copy = block_next_;
    std::memcpy(copy, value, n + 1);
    block_next_ += n + 1;
    block_left_ -= n + 1;
    text.push_back(copy);

    if (n > 0 && !first_value_) {
        first_value_ = copy;
        shared = n;
    } else if (n > 0) {
        std::size_t common = 0;
        while (common < shared && copy[common] == first_value_[common])
            ++common;
        shared = common;
    }
    if (n > max_tag_text && first_too_long == no_track)
        first_too_long = position;
}

tag_column copy_column(track_span tracks, int kind)
{
    tag_column column;
    column.kind = kind;
    column.text.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        column.append(tag_attribute(tracks[i], kind));
    }
    return column;
}

std::vector<tag_column> copy_columns(track_span tracks)
{
    std::vector<tag_column> columns(tag_kind_count);
    for (int kind = 0; kind < tag_kind_count; ++kind) {
        columns[static_cast<std::size_t>(kind)].kind = kind;
        columns[static_cast<std::size_t>(kind)].text.reserve(tracks.size());
    }
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        for (int kind = 0; kind < tag_kind_count; ++kind)
            columns[static_cast<std::size_t>(kind)].append(tag_attribute(tracks[i], kind));
    }
    return columns;
}

namespace {

// Reads up to 8 bytes of the string at `s` as a big-endian word, zero-padded. Returns how
// many string bytes it read: 8 means the string may go on.
std::size_t read_word(const unsigned char* s, std::uint64_t& word)
{
    word = 0;
    std::size_t n = 0;
    for (; n < 8 && s[n]; ++n)
        word |= std::uint64_t{s[n]} << (8 * (7 - n));
    return n;
}

}  // namespace

std::span<const std::uint32_t> column_sorter::sort(const tag_column& column)
{
    const std::size_t count = column.text.size();
    keys_.resize(count);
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
        k = {0, 0, nullptr, static_cast<std::uint32_t>(i), 0};
        const char* value = column.text[i];
        if (value && *value) {
            const auto* rest = reinterpret_cast<const unsigned char*>(value) + column.shared;
            if (read_word(rest, k.high) == 8 && read_word(rest + 8, k.low) == 8 && rest[16])
                k.tail = reinterpret_cast<const char*>(rest + 16);
            k.bucket = 1 + static_cast<std::uint32_t>(k.high >> (64 - bits));
        }
        ++counts_[k.bucket + 1];
    }
    for (std::size_t b = 0; b < bucket_count; ++b)
        counts_[b + 1] += counts_[b];

    // One stable pass into buckets, then each bucket sorted on its own: the buckets are
    // small enough to stay in the cache, which a sort of the whole array does not.
    spread_.resize(count);
    next_.assign(counts_.begin(), counts_.end() - 1);
    for (const key& k : keys_)
        spread_[next_[k.bucket]++] = k;
    // Unsigned-byte order, as strcmp gives it, not a collation: the player compares bytes.
    // Ties go by database position, which makes the order the stable one.
    const auto before = [](const key& a, const key& b) {
        if (a.high != b.high)
            return a.high < b.high;
        if (a.low != b.low)
            return a.low < b.low;
        if (a.tail != b.tail) {
            const int by_tail = std::strcmp(a.tail ? a.tail : "", b.tail ? b.tail : "");
            if (by_tail != 0)
                return by_tail < 0;
        }
        return a.position < b.position;
    };
    for (std::size_t b = 1; b < bucket_count; ++b)  // bucket 0 is already in database order
        if (counts_[b + 1] - counts_[b] > 1)
            std::sort(spread_.begin() + counts_[b], spread_.begin() + counts_[b + 1], before);

    sorted_.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        sorted_[i] = spread_[i].position;
    return sorted_;
}

namespace {

// Lays out the entry for `text` (n bytes) at `out`, which has room for n + 8 bytes.
std::size_t encode_tag_entry(unsigned char* out, const char* text, std::size_t n, std::uint32_t index,
                             int order)
{
    const std::size_t length = (n + 4) & ~std::size_t{3};
    store_u16(out, static_cast<std::uint32_t>(length), order);
    store_u16(out + 2, index, order);
    std::memcpy(out + 4, text, n);
    std::memset(out + 4 + n, 0, length - n);  // terminator and fill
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

bool build_tag_file(track_span tracks, const char* prefix, int kind, std::uint32_t magic, bool merged,
                    int order)
{
    std::vector<track_index_record*> records(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        records[i] = &record_of(tracks[i]);
    const tag_column column = copy_column(tracks, kind);
    column_sorter sorter;
    return write_tag_file({records, column, sorter.sort(column)}, prefix, kind, magic, merged, order);
}

bool write_tag_file(const tag_source& source, const char* prefix, int kind, std::uint32_t magic, bool merged,
                    int order)
{
    output_file out(tag_file_name(prefix, kind));
    if (!out.is_open())
        return false;

    std::uint32_t entry_count = 0;
    auto next_offset = static_cast<std::uint32_t>(header_size);
    std::uint32_t offset = next_offset;
    const char* previous = nullptr;
    for (const std::uint32_t position : source.sorted) {
        track_index_record& record = *source.records[position];
        const char* value = column_text(source.column, position);
        if (!merged || !previous || std::strcmp(previous, value) != 0) {
            ++entry_count;
            offset = next_offset;
            const std::uint32_t index =
                merged ? merged_index : static_cast<std::uint32_t>(record.slot[path_position_slot]);
            const std::size_t n = std::strlen(value);
            unsigned char* room = out.reserve(n + 8);
            if (!room)
                return false;
            const std::size_t size = encode_tag_entry(room, value, n, index, order);
            if (kind == path_kind) {
                // The '/' form, written from the copy: libgpod's strings stay as read. A select,
                // not a conditional store, so the compiler can vectorise it.
                for (unsigned char* c = room + 4; c != room + 4 + n; ++c)
                    *c = *c == ':' ? '/' : *c;
            }
            out.commit(size);
            next_offset += static_cast<std::uint32_t>(size);
        }
        record.slot[kind] = static_cast<std::int32_t>(offset);
        previous = value;
    }
    return out.finish(magic, entry_count, order);
}

}  // namespace tagcache
