// SPDX-License-Identifier: GPL-2.0-or-later
// The limits of the format, checked on the copied columns before any file is touched.

#include "program/library_check.h"

#include <algorithm>
#include <string>

#include "common/format.h"
#include "common/printable.h"

namespace program {

namespace convert = tagcache::convert;

convert::maybe_failure check_library(convert::track_span tracks,
                                     const std::vector<convert::tag_column>& columns)
{
    if (tracks.size() > tagcache::max_tracks)
        return convert::failure{{},
                                "too many tracks: " + std::to_string(tracks.size()) +
                                    ", the tag cache holds at most " + std::to_string(tagcache::max_tracks)};
    // The first track in database order that holds a value too long, whatever its kind.
    std::size_t first = convert::tag_column::no_track;
    for (const convert::tag_column& column : columns)
        first = std::min(first, column.first_too_long());
    if (first == convert::tag_column::no_track)
        return {};
    const char* path = tracks[first]->ipod_path;
    // The path comes from the database: escaped, so it cannot drive the terminal.
    return convert::failure{
        {}, "tag value too long in track " + (path ? tagcache::printable(path) : "(no path)")};
}

}  // namespace program
