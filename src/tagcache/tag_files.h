#pragma once
// The six tag files: the sorted values of one string tag each, as tag entries.
//
// Kinds: 0 artist, 1 album, 2 genre, 3 title, 4 path, 5 composer. Artist, album, genre and
// composer are merged (each distinct value once, index field 0xFFFF); title and path hold
// one entry per track whose index field is the track's path position.

#include <cstdint>
#include <cstdio>
#include <string>

#include <glib.h>
#include <gpod/itdb.h>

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
// so call it for kind 4 only once the path order and the path file's sort are fixed.
const char* tag_value(Itdb_Track* track, int kind);

// The file name "PREFIX_KIND.tcd".
std::string tag_file_name(const char* prefix, int kind);

// Bytes the tag entry for `text` takes: 4 for its two fields, then text, terminator, fill.
std::uint32_t tag_entry_size(const char* text);

// Writes one tag entry: u16 length (text + terminator rounded up to 4), u16 index, the
// text, its terminator and zero fill up to length. Stops at the first write that does not
// complete. Returns 1 when the whole entry went out, 0 otherwise.
int put_tag_entry(std::FILE* out, const char* text, std::uint32_t index, int order);

// Writes the tag file of `kind` from `tracks` (database order) and stores in slot `kind`
// of every track's index record the offset of the track's entry. Every track must carry a
// record with its path position in slot 6. Returns false, after printing the line that
// says why, when the file cannot be created or a write, seek or close fails.
bool build_tag_file(GList* tracks, const char* prefix, int kind, std::uint32_t magic, bool merged,
                    int order);

}  // namespace tagcache
