// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A synthetic library of N tracks that looks like a real one, the same for the same N.

#include <cstddef>
#include <string>
#include <vector>

#include "itdb_writer.h"

// About N/10 artists, N/8 albums, 30 genres, a composer on one track in three, a few absent
// strings, paths like ':iPod_Control:Music:F07:1A2B3C4D.mp3' in random order, ratings 0-100
// in steps of 20, play counts, disc and track numbers.
std::vector<track_spec> synthetic_library(std::size_t n);

// The shapes a real library comes in, as a benchmark measures them: "tracks" (the library
// above and its master playlist), "playlists" (the same with 40 playlists, each of a
// quarter of the tracks: the playlists outweigh the tracks in the file) and "podcasts"
// (every other track a podcast or a video with a 400-byte description) and "no-ids" (the
// library of "tracks" with every track's 64-bit ids zero, as older desktop programs write it).
struct library_shape {
    std::vector<track_spec> tracks;
    std::vector<std::vector<std::size_t>> playlists;
    track_ids ids = track_ids::written;
};
library_shape shaped_library(const std::string& shape, std::size_t n);
