// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Writes an iTunesDB with libgpod's own writer from a table of tracks: the demo library,
// the test fixtures and the benchmark libraries all come from here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gpod/itdb.h>

struct track_spec {
    std::optional<std::string> title, artist, album, genre, composer, ipod_path;  // nullopt: absent
    std::int32_t year = 0, cd_nr = 0, track_nr = 0, bitrate = 0, tracklen = 0;
    std::uint32_t rating = 0, playcount = 0;
    // What podcasts and videos carry besides: their kind (ITDB_MEDIATYPE_*, 0: audio) and a
    // description, which the cache leaves out.
    std::uint32_t mediatype = 0;
    std::optional<std::string> description;
    // The 64-bit id written (dbid and dbid2; 0 for none), or nullopt for the one libgpod's
    // writer gives.
    std::optional<std::uint64_t> dbid;
};

// A new track record (itdb_track_new) carrying the row's values; the caller owns it.
// Unlike a database written and read back, an empty string stays an empty string here.
Itdb_Track* new_track(const track_spec& row);

// Whether the tracks are written with their 64-bit ids (`dbid`, `dbid2`), as libgpod's
// writer gives them, or with zeros there, as databases from older desktop programs hold:
// every track's, or every second one's (the second, fourth ...).
enum class track_ids { written, zeroed, every_second_zeroed };

// Writes the tracks, in table order, with a master playlist holding them all and the
// playlists `playlists` (each a list of positions in `tracks`). Returns false, after
// printing libgpod's message on standard error, when the writer fails.
bool write_itunesdb(const std::string& path, const std::vector<track_spec>& tracks,
                    const std::vector<std::vector<std::size_t>>& playlists = {},
                    track_ids ids = track_ids::written);
