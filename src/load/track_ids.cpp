// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar's itdb_track_add: an id for each track without one, from a hash set of the ids
// seen, before libgpod's own function runs (see track_ids.h).

#include "load/track_ids.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <dlfcn.h>

#include "load/load_guard.h"

namespace program {

namespace {

// The ids of the tracks added so far, in one block with linear probing: no allocation per
// id among libgpod's own, which would spread its records over more pages. 0 marks an empty
// slot; no track in the set has id 0. Against a std::unordered_set filled from the first
// track on, a 65,535-track library with ids loads in 1,553 M instructions instead of
// 1,588 M (1,549 M without the sidestep); the build with the std::unordered_set took 5 to
// 10 % longer in wall time.
class id_set {
  public:
    bool contains(std::uint64_t id) const
    {
        if (slots_.empty())
            return false;
        for (std::size_t i = first_slot(slots_, id);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == id)
                return true;
            if (slots_[i] == 0)
                return false;
        }
    }
    // May throw std::bad_alloc.
    void insert(std::uint64_t id)
    {
        if (id == 0)
            return;
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        if (put(slots_, id))
            ++used_;
    }

    // Whether it holds every track added so far: filled only once the first track without an
    // id comes, so that a library whose tracks all carry one costs nothing.
    bool filled = false;

  private:
    // Ids in a file may be sequential: mixed (splitmix64's finaliser) before masking.
    static std::size_t first_slot(const std::vector<std::uint64_t>& slots, std::uint64_t id)
    {
        id ^= id >> 30;
        id *= 0xbf58476d1ce4e5b9ull;
        id ^= id >> 27;
        id *= 0x94d049bb133111ebull;
        id ^= id >> 31;
        return static_cast<std::size_t>(id) & (slots.size() - 1);
    }
    static bool put(std::vector<std::uint64_t>& slots, std::uint64_t id)
    {
        for (std::size_t i = first_slot(slots, id);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i] == id)
                return false;
            if (slots[i] == 0) {
                slots[i] = id;
                return true;
            }
        }
    }
    void grow()
    {
        std::vector<std::uint64_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
        for (const std::uint64_t id : slots_)
            if (id != 0)
                put(bigger, id);
        slots_.swap(bigger);
    }

    std::vector<std::uint64_t> slots_;  // a power of two in size, at most half full
    std::size_t used_ = 0;
};

// The set of the living unique_track_ids; nullptr outside a load, or once it stepped aside.
id_set* active = nullptr;
// Outlives `active`: asked after the load, or after the set stepped aside.
std::size_t given_total = 0;

std::uint64_t random_id()
{
    return (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
}

// Steps aside: libgpod's own walk takes over, over a list that holds every id given so far.
void step_aside()
{
    delete active;
    active = nullptr;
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
    step_aside();
}

std::size_t track_ids_given()
{
    return given_total;
}

}  // namespace program

// Called by libgpod's parser, and by anything else in the process that adds a track. No
// exception may leave it: libgpod, a C library, is its caller. Of default visibility
// whatever the build's default: hidden, libgpod would bind to its own (a test reads the
// executable's dynamic symbol table for it).
extern "C" __attribute__((visibility("default"))) void itdb_track_add(Itdb_iTunesDB* itdb, Itdb_Track* track,
                                                                      gint32 pos)
{
    using namespace program;
    const track_add_function libgpods = libgpod_track_add();
    // The load checks for it first: a libgpod without it cannot be quelmar's.
    if (!libgpods)
        std::abort();
    if (active && track && track->dbid == 0) {
        const own_code ours;
        try {
            if (!active->filled) {
                for (GList* cell = itdb ? itdb->tracks : nullptr; cell; cell = cell->next)
                    active->insert(static_cast<Itdb_Track*>(cell->data)->dbid);
                active->filled = true;
            }
            std::uint64_t id;
            do
                id = random_id();
            while (id == 0 || active->contains(id));
            // Both, as libgpod does for an id of its own making.
            track->dbid = id;
            track->dbid2 = id;
            ++given_total;
        } catch (const std::bad_alloc&) {
            step_aside();
        }
    }
    libgpods(itdb, track, pos);
    if (active && active->filled && track) {
        const own_code ours;
        try {
            active->insert(track->dbid);
        } catch (const std::bad_alloc&) {
            step_aside();
        }
    }
}
