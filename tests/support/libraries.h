// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Libraries shared by the end-to-end tests.

#include <vector>

#include "itdb_writer.h"

// Three tracks in database order; by path the second comes first, then the third, then the first.
inline const std::vector<track_spec> three_tracks = {
    {.title = "Zed",
     .artist = "B",
     .album = "X",
     .genre = "Rock",
     .ipod_path = ":M:F1:b.mp3",
     .year = 2001,
     .cd_nr = 2,
     .track_nr = 5,
     .bitrate = 192,
     .tracklen = 245000,
     .rating = 80},
    {.album = "X",
     .genre = "Rock",
     .composer = "Cc",
     .ipod_path = ":M:F0:a.mp3",
     .year = 1999,
     .track_nr = 7,
     .bitrate = 128,
     .tracklen = 500,
     .rating = 20},
    {.title = "Abc",
     .artist = "A",
     .album = "Y",
     .genre = "Pop",
     .composer = "Cc",
     .ipod_path = ":M:F1:a.mp3",
     .cd_nr = 1,
     .track_nr = 1,
     .bitrate = 320,
     .tracklen = 180000,
     .playcount = 3},
};
