// SPDX-License-Identifier: GPL-2.0-or-later
// The limits of the format, checked on the copied columns before any file is touched.

#include "driver/library_check.h"

#include <algorithm>
#include <cstdio>

#include "tagcache/format.h"
#include "tagcache/printable.h"

namespace driver {

bool check_library(tagcache::track_span tracks, const std::vector<tagcache::tag_column>& columns)
{
    if (tracks.size() > tagcache::max_tracks) {
        std::fprintf(stderr, "too many tracks: %zu, the tag cache holds at most %u\n", tracks.size(),
                     tagcache::max_tracks);
        return false;
    }
    // The first track in database order that holds a value too long, whatever its kind.
    std::size_t first = tagcache::tag_column::no_track;
    for (const tagcache::tag_column& column : columns)
        first = std::min(first, column.first_too_long());
    if (first == tagcache::tag_column::no_track)
        return true;
    const char* path = tracks[first]->ipod_path;
    // The path comes from the database: escaped, so it cannot drive the terminal.
    std::fprintf(stderr, "tag value too long in track %s\n",
                 path ? tagcache::printable(path).c_str() : "(no path)");
    return false;
}

}  // namespace driver
