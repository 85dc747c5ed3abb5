// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Refusing a library that the tag cache cannot represent, before any output file exists.

#include <vector>

#include "convert/failure.h"
#include "convert/tag_column.h"
#include "convert/track_index.h"

namespace program {

// Why the library does not fit: more than max_tracks tracks (path positions are 16-bit
// and 0xFFFF marks merged entries) or a tag value too long for a 16-bit entry length
// ("tag value too long in track PATH", PATH escaped as printable does). `columns` are the
// tracks' copy_columns.
tagcache::convert::maybe_failure check_library(tagcache::convert::track_span tracks,
                                               const std::vector<tagcache::convert::tag_column>& columns);

}  // namespace program
