#include "driver/run.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include <gpod/itdb.h>

#include "driver/path_order.h"
#include "tagcache/byte_order.h"
#include "tagcache/master_index.h"
#include "tagcache/tag_files.h"

namespace driver {

namespace {

constexpr const char* prefix = "tagcache";
constexpr int order = 1;  // little-endian

struct db_free {
    void operator()(Itdb_iTunesDB* db) const { itdb_free(db); }
};
using db_ptr = std::unique_ptr<Itdb_iTunesDB, db_free>;

// Flushed at once, so a pipe or a log shows each stage before its work starts.
void progress(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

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
    // Judged by the pointer alone. The error record is neither read nor released: on some
    // damaged databases libgpod leaves the slot pointing at a record it has already freed.
    GError* error = nullptr;
    db_ptr db(itdb_parse_file(database_path, &error));
    if (!db) {
        std::fprintf(stderr, "error opening %s\n", database_path);
        return 1;
    }
    const std::vector<Itdb_Track*> database_order = tracks_of(db->tracks);
    // Copied once: every later step reads these compact copies, not libgpod's strings.
    std::vector<tagcache::tag_column> columns = tagcache::copy_columns(database_order);
    // Before any output file is opened, so an existing cache stays intact.
    if (!check_library(database_order, columns))
        return 1;

    progress("Indexing\n");
    const path_order order_by_path = make_path_order(database_order, columns[tagcache::path_kind]);
    tagcache::record_block records = tagcache::allocate_records(database_order.size());
    if (!records) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    const std::vector<tagcache::track_index_record*> record_of_track =
        index_tracks(database_order, order_by_path, records.get());
    const auto track_count = static_cast<std::uint32_t>(database_order.size());

    for (int kind = 0; kind < tagcache::tag_kind_count; ++kind) {
        progress(tagcache::tag_kinds[kind].progress);
        tagcache::tag_column& column = columns[static_cast<std::size_t>(kind)];
        // The path file has the path order's key and sort: it is written in that order.
        std::vector<std::uint32_t> sorted;
        if (kind != tagcache::path_kind)
            sorted = tagcache::sorted_positions(column);
        const tagcache::tag_source source{database_order, record_of_track, column,
                                          kind == tagcache::path_kind ? order_by_path.positions : sorted};
        if (!tagcache::write_tag_file(source, prefix, kind, tagcache::tag_magic, tagcache::tag_kinds[kind].merged,
                                      order))
            return 1;
        column = {};  // done with: its memory goes back before the next kind's sort
    }

    progress("Building master index\n");
    return tagcache::build_master_index(order_by_path.tracks, track_count, prefix, tagcache::tag_magic, order) ? 0 : 1;
}

}  // namespace

int run(int argc, char** argv)
{
    try {
        return convert(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
}

}  // namespace driver
