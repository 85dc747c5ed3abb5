// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the demo library: a small iTunesDB from a built-in table of tracks.

#include <cstdio>

#include "itdb_writer.h"

// Builds a fixed table of five tracks and hands it to write_itunesdb with the path from the
// command line. No playlists or id mode are passed, so the file holds the master playlist alone
// and the tracks keep their ids. The exit status is 1 on a missing argument or a failed write.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-ITUNESDB\n", argv[0]);
        return 1;
    }
    // Fields left out of a row keep the defaults of track_spec: nullopt for a string, 0 for a
    // number. The last row thus has no title, album or composer, and its 800 ms are less than one
    // second.
    const std::vector<track_spec> demo = {
        {.title = "Dancing Queen",
         .artist = "ABBA",
         .album = "Arrival",
         .genre = "Pop",
         .composer = "Benny Andersson",
         .ipod_path = ":iPod_Control:Music:F01:DQUE.mp3",
         .year = 1976,
         .cd_nr = 1,
         .track_nr = 2,
         .bitrate = 256,
         .tracklen = 230000,
         .rating = 100,
         .playcount = 12},
        {.title = "Money, Money, Money",
         .artist = "ABBA",
         .album = "Arrival",
         .genre = "Pop",
         .composer = "Benny Andersson",
         .ipod_path = ":iPod_Control:Music:F03:MONY.mp3",
         .year = 1976,
         .cd_nr = 1,
         .track_nr = 8,
         .bitrate = 256,
         .tracklen = 185000,
         .rating = 60,
         .playcount = 3},
        {.title = "So What",
         .artist = "Miles Davis",
         .album = "Kind of Blue",
         .genre = "Jazz",
         .ipod_path = ":iPod_Control:Music:F00:SOWH.m4a",
         .year = 1959,
         .track_nr = 1,
         .bitrate = 320,
         .tracklen = 562000,
         .playcount = 7},
        {.title = "Blue in Green",
         .artist = "Miles Davis",
         .album = "Kind of Blue",
         .genre = "Jazz",
         .composer = "Bill Evans",
         .ipod_path = ":iPod_Control:Music:F02:BLUE.m4a",
         .year = 1959,
         .track_nr = 3,
         .bitrate = 320,
         .tracklen = 337000,
         .rating = 80},
        {.artist = "Unknown",
         .genre = "Field Recording",
         .ipod_path = ":iPod_Control:Music:F04:RAIN.wav",
         .tracklen = 800,
         .rating = 20},
    };
    // On failure write_itunesdb has already printed the reason.
    return write_itunesdb(argv[1], demo) ? 0 : 1;
}
