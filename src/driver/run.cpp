// SPDX-License-Identifier: GPL-2.0-or-later
// The banner, the argument, the load and the exit status; the signal dispositions of the whole
// run.

#include "driver/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <new>

#include <gpod/itdb.h>

#include "driver/load.h"
#include "driver/path_order.h"
#include "driver/pipeline.h"
#include "driver/staged_cache.h"
#include "tagcache/failure.h"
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

// The run's steps in order, each ending the run with why it failed.
tagcache::outcome convert(int argc, char** argv)
{
    std::fputs("quelmar - iTunes DB to Orvane Tag Cache (little endian) converter 0.1\n\n", stderr);
    if (argc < 2)
        return tagcache::failure{
            {}, std::string("usage: ") + (argc > 0 && argv[0] ? argv[0] : "quelmar") + " iTunesDB"};
    const char* database_path = argv[1];

    // First of all, so that a second run stops at once instead of after its load.
    const directory_lock lock(directory_of(tagcache::cache_prefix));
    if (lock.error())
        return lock.error();

    progress("Loading iTunesDB\n");
    const loaded_database loaded = load_database(database_path);
    if (loaded.failed)
        return loaded.failed;
    return write_tag_cache(tracks_of(loaded.db->tracks), tagcache::cache_prefix, progress);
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
    tagcache::outcome result;
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        result = tagcache::failure{
            {}, std::string("quelmar: ignoring SIGPIPE and SIGXFSZ: ") + std::strerror(errno)};
    } else {
        try {
            result = convert(argc, argv);
        } catch (const std::bad_alloc&) {
            result = tagcache::failure{{}, "out of memory"};
        }
    }
    if (!result)
        return 0;
    tagcache::report(*result);
    return 1;
}

}  // namespace driver
