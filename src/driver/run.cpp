// SPDX-License-Identifier: GPL-2.0-or-later
// The banner, the argument, the load and the exit status; the signal dispositions of the whole
// run.

#include "driver/run.h"

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <new>

#include <gpod/itdb.h>

#include "driver/load.h"
#include "driver/path_order.h"
#include "driver/pipeline.h"
#include "tagcache/format.h"

namespace driver {

namespace {

// Off in builds that measure the allocator without it.
constexpr bool heap_reuse = QUELMAR_HEAP_REUSE;

// Flushed at once, so a pipe or a log shows each stage before its work starts.
void progress(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

int convert(int argc, char** argv)
{
    std::fputs("quelmar - iTunes DB to Orvane Tag Cache (little endian) converter 0.1\n\n", stderr);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s iTunesDB\n", argc > 0 && argv[0] ? argv[0] : "quelmar");
        return 1;
    }
    const char* database_path = argv[1];

    progress("Loading iTunesDB\n");
    db_ptr db = load_database(database_path);
    if (!db) {
        std::fprintf(stderr, "error opening %s\n", database_path);
        return 1;
    }
    return write_tag_cache(tracks_of(db->tracks), tagcache::cache_prefix, progress) ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv)
{
    // libgpod reads the whole database file into one block and frees it when the load is
    // done. Taken from the heap instead of a mapping of its own, that block's pages stay
    // with the process and the converter's own allocations reuse them, instead of faulting
    // in fresh pages (thousands of faults for a large library). The peak stays libgpod's.
    if constexpr (heap_reuse)
        mallopt(M_MMAP_MAX, 0);
    // A closed standard output (| head) must not stop the conversion, and a file-size
    // limit must end in "error writing FILE" like a full disk, not in a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        return convert(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
}

}  // namespace driver
