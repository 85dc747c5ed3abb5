// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The on-disk format of the Orvane tag cache, defined once: the converter writes it,
// quelmar-dump checks it and the tests expect it from these facts. Needs no libgpod. The
// dump takes the constants from here but never the encoder, so it stays an independent
// check of what the converter writes. Also the kinds' names, for messages about their files.
//
// Seven files: PREFIX_0.tcd to PREFIX_5.tcd, one tag file per kind by kind number, and the
// master index PREFIX_idx.tcd. Every integer is little-endian (cache_byte_order).
//
// The file header, at the start of every file (header_size bytes):
//
//   offset  size  field
//   0       4     magic, 0x54434806 (tag_magic)
//   4       4     data size: the file's length - 12
//   8       4     entry count
//
// A tag file: the header, then its entries one after another. A tag entry:
//
//   offset  size    field
//   0       2       length L: the text's bytes + 1, rounded up to a multiple of 4
//   2       2       index field: 0xFFFF in a merged file (artist, album, genre, composer),
//                   else the track's path position (title, path)
//   4       L       the text (UTF-8, as libgpod gives it), a zero byte, zero fill
//
// A merged file holds each distinct value once, in unsigned-byte order. The title file
// holds one entry per track, sorted by title in unsigned-byte order (an absent title,
// written as " ", sorts as ""), equal titles in database order. The path file holds one
// entry per track in path order, so its k-th entry carries path position k.
//
// The master index: the header (entry count: the tracks), a zero word at offset 12, then
// from offset 16 one index entry per track, in path order (index_entry_size bytes):
//
//   offset  size  field
//   0       4     field 0: offset of the track's entry in PREFIX_0.tcd (artist)
//   4-20    4     fields 1-5: the same in PREFIX_1.tcd to PREFIX_5.tcd
//   24      4     field 6: year
//   28      4     field 7: disc number * 100 + track number
//   32      4     field 8: bitrate
//   36      4     field 9: length
//   40      4     field 10: play count
//   44      4     field 11: play time (9-11 as the converter's index_numbers derives them)
//   48      4     field 12: 0
//   52      4     field 13: 0

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tagcache {

// The order of a multi-byte integer's bytes in a file: little puts the least significant
// byte first.
enum class byte_order { big, little };
// The order of every integer in the tag cache this converter writes and its dump reads.
constexpr byte_order cache_byte_order = byte_order::little;

// The file header.
constexpr std::uint32_t tag_magic = 0x54434806;
constexpr std::size_t header_size = 12;
constexpr std::size_t header_magic_offset = 0;
constexpr std::size_t header_data_size_offset = 4;
constexpr std::size_t header_entry_count_offset = 8;

// The six string tags, in the order their files are written.
enum class tag_kind : int { artist, album, genre, title, path, composer };
constexpr std::size_t tag_kind_count = 6;
constexpr std::array<tag_kind, tag_kind_count> all_tag_kinds = {
    tag_kind::artist, tag_kind::album, tag_kind::genre, tag_kind::title, tag_kind::path, tag_kind::composer};

// The kind's number: its place in the file names, in a track index record and in arrays.
constexpr std::size_t number(tag_kind kind)
{
    return static_cast<std::size_t>(kind);
}

// The order of a kind's file.
enum class tag_order {
    distinct,  // each distinct value once, in unsigned-byte order
    by_value,  // one entry per track, in the unsigned-byte order of the values (absent as
               // ""), equal values side by side
    by_path,   // one entry per track, in path order: entry k is path position k
};

// Each kind's rules, in one place: the encoder and the dump's checker read them here.
struct tag_kind_info {
    const char* name;  // in messages about the kind's file
    tag_order order;
    // What stands for a track without the tag: " " for a title, since the firmware shows
    // nothing for an empty one, "" for the others.
    std::string_view absent;
    bool slashed;  // the value's ':' separators are written as '/' (libgpod's paths use ':')

    // Merged kinds hold each distinct value once, index field merged_index; the others
    // hold one entry per track, whose index field is the track's path position.
    constexpr bool merged() const { return order == tag_order::distinct; }
};
// Sized by its rows, so that a missing one stops the build instead of naming no kind.
inline constexpr tag_kind_info tag_kinds[] = {
    {"artist", tag_order::distinct, "", false}, {"album", tag_order::distinct, "", false},
    {"genre", tag_order::distinct, "", false},  {"title", tag_order::by_value, " ", false},
    {"path", tag_order::by_path, "", true},     {"composer", tag_order::distinct, "", false},
};
static_assert(std::size(tag_kinds) == tag_kind_count);
constexpr const tag_kind_info& info(tag_kind kind)
{
    return tag_kinds[number(kind)];
}

// A tag entry: the 4-byte head (length, index field), then `length` bytes of text,
// terminator and zero fill.
constexpr std::size_t tag_entry_header_size = 4;
constexpr std::size_t entry_length_offset = 0;
constexpr std::size_t entry_index_offset = 2;
constexpr std::size_t tag_entry_length(std::size_t text_bytes)
{
    return (text_bytes + 4) & ~std::size_t{3};
}
constexpr std::uint32_t merged_index = 0xFFFF;
// The longest text whose length still fits the 16-bit length field.
constexpr std::size_t max_tag_text = 65531;
static_assert(tag_entry_length(max_tag_text) <= 0xFFFF && tag_entry_length(max_tag_text + 1) > 0xFFFF);

// The master index: 14 u32 fields per entry, the first six the offsets into the tag files
// by kind number, then six numbers, then two zero fields.
constexpr std::size_t index_field_count = 14;
constexpr std::size_t index_entry_size = 56;
static_assert(index_entry_size == 4 * index_field_count);
constexpr std::size_t index_zero_word_offset = header_size;
constexpr std::size_t index_body_offset = header_size + 4;
constexpr std::size_t first_number_field = tag_kind_count;  // year, track number, ... play time
constexpr std::size_t number_field_count = 6;
static_assert(first_number_field + number_field_count + 2 == index_field_count);
// Where field f of the index entry at path position e stands in the master index.
constexpr std::uint64_t index_field_offset(std::uint64_t e, std::size_t f)
{
    return index_body_offset + index_entry_size * e + 4 * f;
}
constexpr std::uint64_t index_file_size(std::uint64_t tracks)
{
    return index_body_offset + index_entry_size * tracks;
}
// Path positions are 16-bit index fields, and 0xFFFF marks merged entries.
constexpr std::uint32_t max_tracks = 65535;
static_assert(max_tracks == merged_index);

// Beside an iPod's iTunesDB, the play-count files that libgpod reads with it, in the order
// it looks for them: the plays and ratings in the cache come from them too, so a cache older
// than any of them is stale.
constexpr const char* play_count_files[] = {"Play Counts", "iTunesStats", "PlayCounts.plist"};

// File names: PREFIX_0.tcd to PREFIX_5.tcd by kind number, and PREFIX_idx.tcd.
constexpr const char* cache_prefix = "tagcache";
inline std::string tag_file_name(const char* prefix, tag_kind kind)
{
    return std::string(prefix) + "_" + std::to_string(number(kind)) + ".tcd";
}
inline std::string index_file_name(const char* prefix)
{
    return std::string(prefix) + "_idx.tcd";
}
// All seven, in the order they are written: the tag files by kind number, then the index.
constexpr std::size_t cache_file_count = tag_kind_count + 1;
inline std::array<std::string, cache_file_count> cache_file_names(const char* prefix)
{
    std::array<std::string, cache_file_count> names;
    for (const tag_kind kind : all_tag_kinds)
        names[number(kind)] = tag_file_name(prefix, kind);
    names[cache_file_count - 1] = index_file_name(prefix);
    return names;
}

// While a run replaces a cache, each file stands at its staged name (NAME.tmp) until all
// seven are whole, and the previous master index at its set-aside name (NAME.old) while the
// tag files are renamed: what a run cut short leaves beside a cache, or in place of one.
inline std::string staged_name(const std::string& name)
{
    return name + ".tmp";
}
inline std::string set_aside_name(const std::string& index_name)
{
    return index_name + ".old";
}

}  // namespace tagcache
