#pragma once
// libgpod scatters the tracks and their strings over its whole database (hundreds of
// bytes per track, each string its own allocation), so a walk over them in sorted order is
// bound by memory latency. Asking for the lines a few tracks ahead overlaps the misses.

#include <cstddef>

#include <gpod/itdb.h>

#include "tagcache/tag_files.h"

namespace tagcache {

constexpr std::size_t prefetch_distance = 16;

// What a walk reads of each track.
struct track_reads {
    int kind = -1;         // the string attribute of this kind, or none
    bool record = false;   // the track index record (through `userdata`)
    bool numbers = false;  // year, disc and track numbers, bitrate, length, rating, play count
};

// Call at step i of a walk over `tracks`: fetches the track structs 2 * distance ahead,
// and what they point to (already fetched, one distance ago) one distance ahead.
inline void prefetch_ahead(track_span tracks, std::size_t i, track_reads reads)
{
    if (i + 2 * prefetch_distance < tracks.size()) {
        const Itdb_Track* far = tracks[i + 2 * prefetch_distance];
        if (reads.kind >= 0)
            __builtin_prefetch(reads.kind == 5 ? static_cast<const void*>(&far->composer) : &far->title);
        if (reads.numbers) {
            __builtin_prefetch(&far->tracklen);
            __builtin_prefetch(&far->playcount);
        }
        if (reads.record)
            __builtin_prefetch(&far->userdata);
    }
    if (i + prefetch_distance < tracks.size()) {
        const Itdb_Track* near = tracks[i + prefetch_distance];
        if (reads.kind >= 0)
            if (const char* s = tag_attribute(near, reads.kind))
                __builtin_prefetch(s);
        if (reads.record)
            __builtin_prefetch(near->userdata);
    }
}

}  // namespace tagcache
