// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Unique track ids for a database whose tracks carry none, without libgpod's quadratic
// check. libgpod's parser hands every track it reads to itdb_track_add, which gives a track
// whose id (`dbid`) is 0 a random one and checks it against every track added before it: a
// walk over the whole list per track. quelmar defines itdb_track_add itself and exports it
// (the dynamic list in this folder), so that libgpod's parser, which calls it through its
// PLT, reaches this one; it gives such a track an id that no track added before holds,
// looked up in a hash set, and then calls libgpod's own function, which skips its walk for a
// nonzero id and does all the rest itself (the defaults, the insertion, the list order).
// A track's ids never reach the tag cache. A libgpod built to call its own copy
// (-Bsymbolic, LTO) still loads, with its own quadratic walk. On the bench's id-less libraries
// (bench --shape no-ids, six runs of 21 pairs), libgpod's own load alone takes 3.1-3.2 times
// as long as all of quelmar with the cache on the tmpfs at 8,000 tracks, and 21-26 times at
// 65,535 (3.9-4.2 s against 145-211 ms).

#include <cstddef>

#include <gpod/itdb.h>

namespace program {

using track_add_function = void (*)(Itdb_iTunesDB*, Itdb_Track*, gint32);

// libgpod's own itdb_track_add (dlsym RTLD_NEXT, looked up once), or nullptr when it cannot
// be found; then `why` holds dlerror's text.
track_add_function libgpod_track_add(const char** why = nullptr);

// For its lifetime, tracks added through itdb_track_add without an id get one that no track
// added since its start holds; at most one lives at a time. Out of memory for the set, it
// steps aside and libgpod's own check takes over, which sees the ids given so far.
class unique_track_ids {
  public:
    unique_track_ids();
    ~unique_track_ids();
    unique_track_ids(const unique_track_ids&) = delete;
    unique_track_ids& operator=(const unique_track_ids&) = delete;
};

// How many tracks got their id from the last unique_track_ids: 0 for a database whose
// tracks all carry one, or when libgpod does not reach quelmar's itdb_track_add.
std::size_t track_ids_given();

}  // namespace program
