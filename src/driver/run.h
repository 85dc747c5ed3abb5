// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <gpod/itdb.h>

#include "tagcache/tag_files.h"

namespace driver {

// The whole conversion: argv[1] is the iTunesDB; the seven tag cache files are written to
// the current directory. Returns the exit status: 0 when all seven were written, 1 on any
// failure, after printing one line on standard error that says what failed.
int run(int argc, char** argv);

// Writes the seven files PREFIX_0.tcd to PREFIX_5.tcd and PREFIX_idx.tcd from `tracks`
// (database order), after checking that the tag cache can hold them. `progress` gets each
// stage's progress line before the stage runs. Returns false, after printing the line that
// says why, on any failure. Leaves no track index record attached to a track.
bool write_tag_cache(tagcache::track_span tracks, const char* prefix, void (*progress)(const char* line));

}  // namespace driver
