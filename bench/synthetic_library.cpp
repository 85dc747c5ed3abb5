// SPDX-License-Identifier: GPL-2.0-or-later
// Synthetic libraries for the benchmark, shaped like real ones: shared path prefixes, repeated
// artists and albums, a few absent tags.

#include "synthetic_library.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

std::string numbered(const char* stem, std::size_t i)
{
    return std::string(stem) + " " + std::to_string(i);
}

}  // namespace

// The generator has a fixed seed and one stream feeds the whole library, so adding, removing or
// reordering a draw changes the values that follow it. A library the benchmark has already cached
// is reused as it is, so a change here shows only once that cached file is gone.
std::vector<track_spec> synthetic_library(std::size_t n)
{
    std::mt19937 rng(20261221);
    // Gives 0 to count - 1; a count of zero gives 0, where count - 1 would wrap to the largest
    // size_t.
    auto pick = [&rng](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count == 0 ? 0 : count - 1)(rng);
    };
    // The + 1 keeps both at least one for tiny libraries; 1000 tracks give 101 artists and 126
    // albums.
    const std::size_t artists = n / 10 + 1, albums = n / 8 + 1;
    static const char* const genres[30] = {
        "Rock",        "Pop",     "Jazz",       "Blues",  "Classical", "Country",    "Electronic", "Folk",
        "Hip-Hop",     "Metal",   "Punk",       "Reggae", "Soul",      "Funk",       "Disco",      "House",
        "Techno",      "Ambient", "Soundtrack", "World",  "Latin",     "Gospel",     "R&B",        "Indie",
        "Alternative", "Ska",     "Swing",      "Opera",  "Chanson",   "Spoken Word"};
    static const int bitrates[] = {128, 160, 192, 256, 320};

    std::vector<track_spec> tracks(n);
    for (std::size_t i = 0; i < n; ++i) {
        track_spec& t = tracks[i];
        const std::size_t album = pick(albums);
        if (pick(100) != 0)
            t.title = numbered("Song", pick(n * 2)) + (pick(4) == 0 ? " (Live)" : "");
        // Artist and genre are derived from the album number, so tracks of one album agree
        // wherever the tag is present: with 1000 tracks, album 120 has artist 120 % 101 = 19 and
        // genre 120 % 30 = 0, Rock.
        if (pick(50) != 0)
            t.artist = numbered("Artist", album % artists);
        if (pick(40) != 0)
            t.album = numbered("Album", album);
        if (pick(30) != 0)
            t.genre = genres[album % 30];
        if (pick(3) == 0)
            t.composer = numbered("Composer", pick(n / 20 + 1));
        char path[64];
        // The path takes 36 characters, well within the buffer. The cast matches %X, since the
        // generator's result type may be wider than unsigned.
        std::snprintf(path, sizeof path, ":iPod_Control:Music:F%02zu:%08X.mp3", pick(50),
                      static_cast<unsigned>(rng()));
        t.ipod_path = path;
        t.year = static_cast<std::int32_t>(1960 + pick(61));
        t.cd_nr = static_cast<std::int32_t>(pick(3));
        t.track_nr = static_cast<std::int32_t>(1 + pick(20));
        t.bitrate = bitrates[pick(5)];
        t.tracklen = static_cast<std::int32_t>(60000 + pick(540000));
        t.rating = static_cast<std::uint32_t>(20 * pick(6));
        t.playcount = static_cast<std::uint32_t>(pick(4) == 0 ? 0 : pick(60));
    }
    return tracks;
}

library_shape shaped_library(const std::string& shape, std::size_t n)
{
    // The shape draws from a second generator, so the base tracks are the same for every shape of
    // the same size.
    library_shape library{synthetic_library(n), {}};
    std::mt19937 rng(20261225);
    if (shape == "playlists") {
        for (int p = 0; p < 40; ++p) {
            std::vector<std::size_t> list;
            // Indexes are added in ascending order, each with a chance of one in four, so list
            // lengths vary and a tiny library can give an empty playlist.
            for (std::size_t i = 0; i < n; ++i)
                if (rng() % 4 == 0)
                    list.push_back(i);
            library.playlists.push_back(std::move(list));
        }
    } else if (shape == "podcasts") {
        for (std::size_t i = 0; i < n; i += 2) {
            library.tracks[i].mediatype = rng() % 2 ? 0x0004 : 0x0002;  // podcast, video
            library.tracks[i].description = std::string(400, static_cast<char>('a' + rng() % 26));
        }
    } else if (shape == "no-ids") {
        library.ids = track_ids::zeroed;
    } else if (shape != "tracks") {
        // When the library is built in the benchmark's forked child, this exit status makes the
        // parent stop before it renames the partial file into the cache.
        std::fprintf(stderr, "unknown library shape %s: tracks, playlists, podcasts or no-ids\n",
                     shape.c_str());
        std::exit(2);
    }
    return library;
}
