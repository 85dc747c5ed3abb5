// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The six tag files: the sorted values of one string tag each, as tag entries.
//
// Kinds: 0 artist, 1 album, 2 genre, 3 title, 4 path, 5 composer. Artist, album, genre and
// composer are merged (each distinct value once, index field 0xFFFF); title and path hold
// one entry per track whose index field is the track's path position.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gpod/itdb.h>

#include "tagcache/track_index.h"

namespace tagcache {

constexpr int tag_kind_count = 6;
constexpr int path_kind = 4;
constexpr std::uint32_t merged_index = 0xFFFF;
// Longest text an entry can hold: its length field (text + terminator, rounded up to 4) is 16 bits.
constexpr std::size_t max_tag_text = 65531;

struct tag_kind_info {
    const char* progress;  // the progress line that announces the kind's file
    bool merged;
};
extern const tag_kind_info tag_kinds[tag_kind_count];

// The track's attribute of `kind` as stored (nullptr when absent or when `kind` is not 0-5).
// This is the sort key; absent sorts as "".
const char* tag_attribute(const Itdb_Track* track, int kind);

// The text that stands for the track in the tag file of `kind`: the attribute, " " for an
// absent title, "" for any other absent attribute; nullptr when `kind` is not 0-5.
// For the path kind it rewrites every ':' of the track's own `ipod_path` to '/' in place,
// so call it for kind 4 only once the path order and the path file's sort are fixed. The
// tag files themselves are written from tag_column copies and leave the tracks as they are.
const char* tag_value(Itdb_Track* track, int kind);

// The file name "PREFIX_KIND.tcd".
std::string tag_file_name(const char* prefix, int kind);

// Track pointers (libgpod owns the tracks), in database order unless said otherwise.
using track_span = std::span<Itdb_Track* const>;

// One kind's values, copied out of the tracks in database order. libgpod scatters its
// strings over its whole database; sorting and writing from this copy keeps the work in a
// few compact blocks instead of a cache miss per string. The copies live in blocks that
// never move, so filling them copies each byte once.
//
// Title and path columns hold every track's value. The merged kinds' columns hold each
// distinct value once, in order of first appearance, an absent value counting as "" (the
// text it stands for), and map every track to it: their files hold each value once, so
// only the distinct values need sorting.
struct tag_column {
    int kind = 0;
    // Title and path: per track, its value or nullptr when absent. Merged kinds: the
    // distinct values.
    std::vector<const char*> text;
    // Beside `text`: each value's length in bytes (0 when absent). Read only once the
    // library has passed its check, which bounds every length.
    std::vector<std::uint32_t> lengths;
    std::vector<std::uint32_t> value_of;  // merged kinds: per track, its value's index in `text`
    std::size_t shared = 0;               // bytes that every non-empty value begins with
    // Database position of the first track whose value is longer than an entry can hold
    // (max_tag_text); no_track when none is.
    static constexpr std::size_t no_track = static_cast<std::size_t>(-1);
    std::size_t first_too_long = no_track;

    explicit tag_column(int kind_ = 0);
    void reserve(std::size_t tracks);
    // Appends the value of the next track (nullptr when absent).
    void append(const char* value);
    // The same for a caller that has measured the value already, so that it can overlap
    // the cache misses of many values: its length and, for a merged kind (where an absent
    // value is passed as ""), hash(value, length); prefetch(hash) asks for the memory the
    // lookup will read.
    void append_merged(const char* value, std::size_t length, std::uint32_t hash);  // merged kinds
    void append_text(const char* value, std::size_t length);                        // title, path
    std::uint32_t hash(const char* value, std::size_t length) const;
    // Always inlined: GCC takes a function that only prefetches for one without effects and
    // drops the calls to it.
    [[gnu::always_inline]] void prefetch(std::uint32_t hash) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & mask_]);
    }

  private:
    // Copies n bytes and a terminator; `position` is the track's, for first_too_long.
    const char* keep(const char* value, std::size_t n, std::size_t position);
    // Merged kinds: the value's index.
    std::uint32_t find_or_add(const char* value, std::size_t length, std::uint32_t hash);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
    const char* first_value_ = nullptr;  // the first non-empty value
    // Merged kinds: open addressing over the distinct values. A slot holds 1 + the value's
    // index in `text` (0: free) and its hash, which spares most string compares; 8 bytes,
    // so that the table of a large library stays in the cache.
    struct slot {
        std::uint32_t index_plus_one, hash;
    };
    std::vector<slot> slots_;
    std::size_t mask_ = 0;     // slots_.size() - 1
    std::size_t grow_at_ = 0;  // the number of distinct values at which slots_ doubles
    std::uint64_t seed_;       // of the hash, different in every run
};

tag_column copy_column(track_span tracks, int kind);
std::vector<tag_column> copy_columns(track_span tracks);  // all six kinds, in one pass

// The track's text in the column: tag_value without the path rewrite.
inline const char* column_text(const tag_column& column, std::size_t position)
{
    const char* value = column.text[position];
    return value ? value : column.kind == 3 ? " " : "";
}

// The length of column_text.
inline std::size_t column_length(const tag_column& column, std::size_t position)
{
    return column.text[position] ? column.lengths[position] : column.kind == 3 ? 1 : 0;
}

// Sorts columns: database positions in stable unsigned-byte order (strcmp) of their
// values, an absent value counting as "". Keeps its working memory from one column to the
// next, since fresh memory costs a page fault per 4 KiB.
class column_sorter {
  public:
    // Valid until the next call.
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
    // Sorts a run of `n` keys whose first `known` bits of `high` are equal.
    void sort_run(short_key* run, std::size_t n, int known);
    bool before(const short_key& a, const short_key& b) const;

    std::vector<key> keys_;  // by database position
    std::vector<short_key> spread_, scratch_;
    std::vector<std::uint32_t> counts_, next_, sorted_;
};

// Writes one tag entry as one item: u16 length (text + terminator rounded up to 4), u16
// index, the text, its terminator and zero fill up to length. Returns 1 when the whole
// entry went out, 0 otherwise. The tag files lay out their entries the same way.
int put_tag_entry(std::FILE* out, const char* text, std::uint32_t index, int order);

// Writes the tag file of `kind` from `tracks` (database order) and stores in slot `kind`
// of every track's index record the offset of the track's entry. Every track must carry a
// record with its path position in slot 6. Paths are written in '/' form. Returns false,
// after printing the line that says why, when the file cannot be created or a write, seek
// or close fails.
bool build_tag_file(track_span tracks, const char* prefix, int kind, std::uint32_t magic, int order);

// What build_tag_file does, from parts the caller already has: a column, its order from
// column_sorter, and the tracks' records side by side in database order. The driver shares
// the path order with the path file this way, and copies all columns in one pass.
struct tag_source {
    std::span<track_index_record> records;
    const tag_column& column;
    std::span<const std::uint32_t> sorted;
};
bool write_tag_file(const tag_source& source, const char* prefix, std::uint32_t magic, int order);

}  // namespace tagcache
