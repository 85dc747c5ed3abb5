// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The conversion proper, from the tracks libgpod loaded to the seven files in place.

#include "convert/failure.h"
#include "convert/track_index.h"

namespace program {

// Writes the seven files PREFIX_0.tcd to PREFIX_5.tcd and PREFIX_idx.tcd from `tracks`
// (database order), after checking that the tag cache can hold them, and puts them in
// place whole or not at all (staged_cache). `progress` gets each stage's progress line
// before the stage runs. Returns why it failed; running out of memory throws
// std::bad_alloc. Leaves no track index record attached to a track, either way. The
// directory lock is the caller's (directory_lock).
tagcache::convert::maybe_failure write_tag_cache(tagcache::convert::track_span tracks, const char* prefix,
                                                 void (*progress)(const char* line));

}  // namespace program
