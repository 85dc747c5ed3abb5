// SPDX-License-Identifier: GPL-2.0-or-later
#include "driver/run.h"

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <new>
#include <vector>

#include <gpod/itdb.h>

#include "driver/load.h"
#include "driver/path_order.h"
#include "driver/staged_cache.h"
#include "tagcache/byte_order.h"
#include "tagcache/master_index.h"
#include "tagcache/tag_files.h"

namespace driver {

namespace {

constexpr const char* output_prefix = "tagcache";
constexpr int order = 1;  // little-endian

// Flushed at once, so a pipe or a log shows each stage before its work starts.
void progress(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

bool write_tag_cache(tagcache::track_span tracks, const char* prefix, void (*progress)(const char* line))
{
    // Copied once: every later step reads these compact copies, not libgpod's strings.
    std::vector<tagcache::tag_column> columns = tagcache::copy_columns(tracks);
    // Before any output file is opened, so an existing cache stays intact.
    if (!check_library(tracks, columns))
        return false;
    // Also before any output file: the lock, and nothing at the seven names that a rename
    // cannot replace. From here on the seven names change all at once or not at all.
    staged_cache staged(prefix);
    if (!staged.ready())
        return false;

    progress("Indexing\n");
    tagcache::column_sorter sorter;
    const path_order order_by_path = make_path_order(columns[tagcache::path_kind], sorter);
    tagcache::record_block records = tagcache::allocate_records(tracks.size());
    if (!records) {
        std::fputs("out of memory\n", stderr);
        return false;
    }
    index_tracks(tracks, order_by_path, records.get());
    // The records die with this function. The master index detaches each one as it writes
    // its entry; when the run stops before that, the guard does, so no track keeps a pointer.
    struct detach_on_failure {
        tagcache::track_span tracks;
        bool index_written = false;
        ~detach_on_failure()
        {
            if (!index_written)
                for (Itdb_Track* t : tracks)
                    tagcache::detach_record(t);
        }
    } guard{tracks};

    for (int kind = 0; kind < tagcache::tag_kind_count; ++kind) {
        progress(tagcache::tag_kinds[kind].progress);
        tagcache::tag_column& column = columns[static_cast<std::size_t>(kind)];
        // The path file has the path order's key and sort: it is written in that order.
        const tagcache::tag_source source{{records.get(), tracks.size()},
                                          column,
                                          kind == tagcache::path_kind
                                              ? std::span<const std::uint32_t>(order_by_path.positions)
                                              : sorter.sort(column)};
        if (!tagcache::write_tag_file(source, prefix, tagcache::tag_magic, order))
            return false;
        column = tagcache::tag_column(kind);  // done with: its memory goes back before the next kind's sort
    }

    progress("Building master index\n");
    // In database order: each entry goes to its track's path position.
    guard.index_written = tagcache::build_master_index(tracks, prefix, tagcache::tag_magic, order);
    return guard.index_written && staged.commit();
}

namespace {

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
    return write_tag_cache(tracks_of(db->tracks), output_prefix, progress) ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv)
{
    // libgpod reads the whole database file into one block and frees it when the load is
    // done. Taken from the heap instead of a mapping of its own, that block's pages stay
    // with the process and the converter's own allocations reuse them, instead of faulting
    // in fresh pages (thousands of faults for a large library). The peak stays libgpod's.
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
