// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// How far ahead the converter's loops over libgpod's tracks ask for memory: tuned for
// libgpod's records, so they live with the converter, not with the format.

#include <cstddef>

namespace tagcache::convert {

// How far ahead a loop over tracks asks for memory, in steps: libgpod's records and
// strings, and the converter's copies and records, lie far apart in a large library.
// Against a build whose prefetches do nothing, in the same rounds: 1.04-1.16 times as long
// at 8,000 and 65,535 tracks (tracks, podcasts), 1.02-1.07 with many playlists.
// A pointer is asked for this far ahead...
inline constexpr std::size_t prefetch_pointer_distance = 16;
// ...and what it points to (loaded by then) this far.
inline constexpr std::size_t prefetch_target_distance = 8;
// A libgpod record whose fields are themselves pointers, further still.
inline constexpr std::size_t prefetch_record_distance = 48;

}  // namespace tagcache::convert
