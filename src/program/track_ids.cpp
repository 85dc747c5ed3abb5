// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar's itdb_track_add: an id for each track without one, from a hash set of the ids
// seen, before libgpod's own function runs (see track_ids.h).

#include "program/track_ids.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <unordered_set>

#include <dlfcn.h>

namespace program {

namespace {

struct id_set {
    std::unordered_set<std::uint64_t> seen;
};

// The set of the living unique_track_ids; nullptr outside a load, or once it stepped aside.
id_set* active = nullptr;
// Outlives `active`: asked after the load, or after the set stepped aside.
std::size_t given_total = 0;

std::uint64_t random_id()
{
    return (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
}

}  // namespace

track_add_function libgpod_track_add(const char** why)
{
    static const char* error = nullptr;
    static const track_add_function found = [] {
        dlerror();
        void* symbol = dlsym(RTLD_NEXT, "itdb_track_add");
        if (!symbol)
            error = dlerror();
        return reinterpret_cast<track_add_function>(symbol);
    }();
    if (why)
        *why = error ? error : "itdb_track_add not found";
    return found;
}

unique_track_ids::unique_track_ids()
{
    given_total = 0;
    active = new (std::nothrow) id_set;
}

unique_track_ids::~unique_track_ids()
{
    delete active;
    active = nullptr;
}

std::size_t track_ids_given()
{
    return given_total;
}

}  // namespace program

// Called by libgpod's parser, and by anything else in the process that adds a track. No
// exception may leave it: libgpod, a C library, is its caller.
extern "C" void itdb_track_add(Itdb_iTunesDB* itdb, Itdb_Track* track, gint32 pos)
{
    using namespace program;
    const track_add_function libgpods = libgpod_track_add();
    // The load checks for it first: a libgpod without it cannot be quelmar's.
    if (!libgpods)
        std::abort();
    if (active && track && track->dbid == 0) {
        std::uint64_t id;
        do
            id = random_id();
        while (id == 0 || active->seen.count(id) != 0);
        // Both, as libgpod does for an id of its own making.
        track->dbid = id;
        track->dbid2 = id;
        ++given_total;
    }
    libgpods(itdb, track, pos);
    if (active && track) {
        try {
            active->seen.insert(track->dbid);
        } catch (const std::bad_alloc&) {
            // libgpod's walk takes over, over a list that holds every id given so far.
            delete active;
            active = nullptr;
        }
    }
}
