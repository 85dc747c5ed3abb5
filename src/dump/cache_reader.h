// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Reads a tag cache back from its seven files and checks that it is whole. Nothing read
// from a file is trusted: every length and offset is checked against the file before use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"

namespace dump {

struct cache_error {
    std::string file;  // the file's name, as in the cache folder
    // The byte offset in that file where the violation is; none when it is about the file
    // as a whole (it cannot be opened or read, it is no regular file or too short).
    std::optional<std::uint64_t> offset;
    std::string what;
};

// Whether an entry begins at byte `offset` of a tag file, from its flags by byte: false for
// any offset past the file. Here and constexpr so that a test evaluates it at compile time
// too, where a read past the flags' storage does not build (at run time the flag past a
// file of a multiple of 64 bytes lies outside it, and reads whatever stands there).
constexpr bool begins_entry(const std::vector<bool>& starts, std::uint64_t offset)
{
    return offset < starts.size() && starts[static_cast<std::size_t>(offset)];
}

class cache_reader {
  public:
    // Reads DIR/tagcache_idx.tcd and DIR/tagcache_0.tcd ... tagcache_5.tcd, little-endian,
    // and runs every check. Returns false at the first violation, described in `error`.
    // The headers of all seven files are checked before any entry, so that in a mix of two
    // caches the first violation names the file whose header is wrong: each file must be
    // a regular file (opened without blocking, so a FIFO cannot hold the reader up), with
    // the magic, and a data size that matches its length, checked before its body is read;
    // the index's length must match its entry count. Then every entry of the tag files
    // (lengths, terminator, zero fill, index fields; merged files in strictly rising
    // order, titles in title order, the path file in path positions), then the index, each
    // of whose offsets must begin an entry that, in the title and path files, names it;
    // and every tag entry must be pointed at by some index entry. The path file's text
    // order is not checked: its '/' were ':' or '/' when it was sorted, which the file no
    // longer tells. Never throws: any failure, running out of memory included, ends up in
    // `error`.
    bool load(const std::string& dir, cache_error& error);

    std::uint32_t track_count() const { return track_count_; }
    // Field f (0-13) of index entry e (below track_count()), as stored; 0 past either
    // bound, where a debug build stops.
    std::uint32_t field(std::uint32_t entry, std::size_t f) const;
    // The text of the entry that index entry e points at in the tag file of `kind`; ""
    // past the last entry, where a debug build stops.
    std::string_view text(std::uint32_t entry, tagcache::tag_kind kind) const;

  private:
    bool load_checked(const std::string& dir, cache_error& error);
    bool check_tag_file(tagcache::tag_kind kind, cache_error& error);
    bool check_index(cache_error& error);

    std::array<std::vector<unsigned char>, tagcache::tag_kind_count> tag_files_;
    std::array<std::vector<bool>, tagcache::tag_kind_count> entry_starts_;  // per byte: an entry begins here
    std::vector<unsigned char> index_;
    std::uint32_t track_count_ = 0;
    std::string current_;  // the file being read, for an error thrown while reading it
};

// The names of the files the reader reads: "tagcache_K.tcd" and "tagcache_idx.tcd".
std::string cache_tag_name(tagcache::tag_kind kind);
extern const std::string cache_index_name;

}  // namespace dump
