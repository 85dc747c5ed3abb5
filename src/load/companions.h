// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The files beside an iTunesDB that libgpod reads with it: the play-count file (plays and
// ratings recorded on the iPod since its last sync) and the On-The-Go playlists. What the
// load says about them, and the hints when libgpod refuses the database.

#include <string>
#include <vector>

namespace program {

struct companion {
    std::string name;
    unsigned long long bytes;
};

// The companion files that stand in `dir` ("" or ending in '/') as regular files, with
// their sizes: "Play Counts", "iTunesStats", "PlayCounts.plist", "OTGPlaylistInfo" and
// "OTGPlaylistInfo_1" on.
std::vector<companion> companions_of(const std::string& dir);

// The causes for a database whose companion in `dir` is not a regular file (a directory,
// FIFO, socket or device, or a link to one), checked before the load: the hint to move it
// away, then "DIR/NAME: is a FIFO, ..."; none when there is no such file. The names are
// those libgpod opens: the first play-count file there is, and "OTGPlaylistInfo" with
// "OTGPlaylistInfo_1" on, while they follow one another. libgpod waits for ever on a FIFO
// without a writer, and reads a directory as a damaged file.
std::vector<std::string> companion_in_the_way(const std::string& dir);

// Whether `file_name` (without its folder) is one of the companion files' names.
bool is_companion_name(const std::string& file_name);

// The play-count file libgpod will read in `dir`: the first of "Play Counts",
// "iTunesStats" and "PlayCounts.plist" that exists; libgpod reads no other.
struct play_file_check {
    std::string name;         // "" when there is none
    bool unreadable = false;  // libgpod then refuses the whole database
    // A cause line for standard error when libgpod will not use the file: it cannot be
    // read, or it is empty or shorter than its header (which libgpod skips without a
    // word); "" when it will.
    std::string notice;
};
play_file_check check_play_file(const std::string& dir);

// The hint for a database that libgpod refused with `play` beside it and the other
// companions `beside`; "" when none of them can be the cause.
std::string companion_hint(const play_file_check& play, const std::vector<companion>& beside);

// For a database that loads alone and is refused with its companions: the companion that
// libgpod's `reason` names, or else those of `beside` that libgpod reads (the play-count
// file `play` and the On-The-Go playlists).
std::vector<std::string> blamed_companions(const play_file_check& play, const std::vector<companion>& beside,
                                           const std::string& reason);

// `names` each in double quotes, joined by ", ".
std::string quoted_names(const std::vector<std::string>& names);

// The hint for them: "move NAMES aside and run again (... are then left out)", the plays or,
// for On-The-Go playlists alone, the playlists.
std::string refused_for_hint(const std::vector<std::string>& blamed);

// The hint for a companion file given in place of the database at `path` in `dir`.
std::string companion_given_hint(const std::string& dir, const std::string& file_name);

}  // namespace program
