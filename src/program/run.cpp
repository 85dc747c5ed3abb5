// SPDX-License-Identifier: GPL-2.0-or-later
// The banner, the argument, the load and the exit status; the signal dispositions of the whole
// run.

#include "program/run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include <gpod/itdb.h>

#include "convert/failure.h"
#include "format/format.h"
#include "program/load.h"
#include "program/notices.h"
#include "program/pipeline.h"
#include "program/staged_cache.h"

namespace program {

namespace {

// Off in builds that measure the allocator without it.
constexpr bool heap_reuse = QUELMAR_HEAP_REUSE;
constexpr bool huge_heap = QUELMAR_HUGE_HEAP && QUELMAR_HEAP_REUSE;
// On in builds that check for leaks: the database is freed and main returns.
constexpr bool full_release = QUELMAR_FULL_RELEASE;

// A large library's load faults in tens of thousands of 4 KiB pages, and the kernel's work
// on them (the faults, clearing each page) is a third of a large run. Before such a load
// the heap is extended in one step by what the load surely fills, and that range is marked
// for transparent huge pages: the kernel then backs it with 2 MiB pages, one fault each.
// With the heap reuse above, libgpod's copy of the file and its records all come from this
// heap. The range is as large as the file, which libgpod copies whole into it first, so
// every huge page of the range is filled and none adds to the peak.
// It does nothing when the system's setting is "never" (madvise then only marks the range)
// and gains nothing over the plain program when it is "always" (every heap gets huge pages
// anyway); it helps where the setting is "madvise", as on many distributions. Below about
// 4 MiB the pages saved do not pay for the call.
void reserve_huge_heap(unsigned long long database_bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr unsigned long long from = 4ull << 20;
    constexpr std::uintptr_t huge_page = 2u << 20;
    if (database_bytes < from || database_bytes > INT_MAX / 4)
        return;
    // libgpod's first allocation is its copy of the whole file, read in full: it lands in
    // this range and fills it, whatever the database holds (a playlist-heavy one fills
    // barely more than its size in all, a track-heavy one twice its size).
    const auto reserve = static_cast<std::size_t>(database_bytes);
    // Kept in the heap once freed below: glibc gives the free top of the heap back to the
    // system only when it grows past this threshold, and would return the range at once.
    if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * reserve)) != 1)
        return;
    // A block this large extends the heap by its size in one step; only its first and last
    // pages are touched, by the allocator's own headers.
    void* block = std::malloc(reserve);
    if (!block)
        return;
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t start = (first + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (first + reserve) & ~(huge_page - 1);
    // A kernel without transparent huge pages refuses the advice: the heap stays as it is.
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    std::free(block);
#else
    (void)database_bytes;
#endif
}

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
    const std::string cwd = current_directory();
    if (const std::string ignored = ignored_arguments(argc, argv, cwd); !ignored.empty())
        notice(ignored);

    // First of all, so that a second run stops at once instead of after its load.
    const directory_lock lock(directory_of(tagcache::cache_prefix));
    if (lock.error())
        return lock.error();
    if (const std::string misplaced = misplaced_cache(cwd); !misplaced.empty())
        notice(misplaced);
    // What can be told about the output before the load, so that it is not found after it.
    if (tagcache::outcome refused = check_output(tagcache::cache_prefix))
        return refused;

    progress("Loading iTunesDB\n");
    loaded_database loaded = load_database(database_path, huge_heap ? reserve_huge_heap : nullptr);
    if (loaded.failed)
        return loaded.failed;
    if (!loaded.db->tracks)
        notice("the database holds no tracks: the cache written is empty");
    tagcache::outcome written =
        write_tag_cache(tracks_of(loaded.db->tracks), tagcache::cache_prefix, progress);
    // Freeing the database only hands its pages back to a process about to end.
    if (!written && !full_release)
        (void)loaded.db.release();
    return written;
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
    if (!result) {
        if constexpr (!full_release) {
            // The cache is in place: leave without the exit handlers' teardown. What stdout
            // still holds goes out first; a closed stdout is no failure, as in a normal exit.
            std::fflush(nullptr);
            _exit(0);
        }
        return 0;
    }
    tagcache::report(*result);
    return 1;
}

}  // namespace program
