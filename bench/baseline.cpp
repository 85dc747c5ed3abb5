// SPDX-License-Identifier: GPL-2.0-or-later
// The part of a conversion no converter can avoid: libgpod loading the database and freeing it.
//
// usage: bench_baseline [--heap-reuse] iTunesDB
// --heap-reuse sets the allocator as quelmar does (no separate mappings for blocks under 32 MiB),
// which alone changes how fast libgpod loads; comparing against it shows quelmar's own work.

#include <cstdio>
#include <cstring>

#include <malloc.h>

#include <gpod/itdb.h>

int main(int argc, char** argv)
{
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--heap-reuse") == 0) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        first = 2;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--heap-reuse] iTunesDB\n", argv[0]);
        return 1;
    }
    GError* error = nullptr;
    Itdb_iTunesDB* db = itdb_parse_file(argv[first], &error);
    if (!db)
        return 1;
    itdb_free(db);
    return 0;
}
