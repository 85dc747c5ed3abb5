// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The on-disk format of the Orvane tag cache, defined once: the converter writes it,
// quelmar-dump checks it and the tests expect it from these facts. Needs no libgpod. The
// dump takes the constants from here but never the encoder, so it stays an independent
// check of what the converter writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tagcache {

// The order of a multi-byte integer's bytes in a file: little puts the least significant
// byte first.
enum class byte_order { big, little };
// The order of every integer in the tag cache this converter writes and its dump reads.
constexpr byte_order cache_byte_order = byte_order::little;

// Every file: a 12-byte header (magic, data size = file length - 12, entry count), then
// its body. All integers little-endian as the converter writes them.
constexpr std::uint32_t tag_magic = 0x54434806;
constexpr std::size_t header_size = 12;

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

struct tag_kind_info {
    const char* name;      // as quelmar-dump shows the column
    const char* progress;  // the progress line that announces the kind's file
    // Merged kinds hold each distinct value once, index field merged_index; the others
    // hold one entry per track, whose index field is the track's path position.
    bool merged;
};
inline constexpr tag_kind_info tag_kinds[tag_kind_count] = {
    {"artist", "Building table of Artists\n", true}, {"album", "Building table of Albums\n", true},
    {"genre", "Building table of Genres\n", true},   {"title", "Building table of Titles\n", false},
    {"path", "Building table of Paths\n", false},    {"composer", "Building table of Composers\n", true},
};
constexpr const tag_kind_info& info(tag_kind kind)
{
    return tag_kinds[number(kind)];
}

// A tag entry: u16 length, u16 index field, then the text, its terminator and zero fill
// up to `length`, which is the text's bytes + 1 rounded up to a multiple of 4.
constexpr std::size_t tag_entry_header_size = 4;
constexpr std::size_t tag_entry_length(std::size_t text_bytes)
{
    return (text_bytes + 4) & ~std::size_t{3};
}
constexpr std::uint32_t merged_index = 0xFFFF;
// The longest text whose length still fits the 16-bit length field.
constexpr std::size_t max_tag_text = 65531;
static_assert(tag_entry_length(max_tag_text) <= 0xFFFF && tag_entry_length(max_tag_text + 1) > 0xFFFF);

// The master index: the header, a zero word, then one entry of 14 u32 fields per track in
// path order: offsets 0-5 into the tag files, year, track number, bitrate, length, play
// count, play time, 0, 0.
constexpr std::size_t index_field_count = 14;
constexpr std::size_t index_entry_size = 56;
static_assert(index_entry_size == 4 * index_field_count);
constexpr std::size_t index_body_offset = header_size + 4;
constexpr std::size_t first_number_field = 6;  // fields 6-11: the numbers after the offsets
constexpr std::uint64_t index_file_size(std::uint64_t tracks)
{
    return index_body_offset + index_entry_size * tracks;
}
// Path positions are 16-bit index fields, and 0xFFFF marks merged entries.
constexpr std::uint32_t max_tracks = 65535;
static_assert(max_tracks == merged_index);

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

}  // namespace tagcache
