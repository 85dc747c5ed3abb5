#include "driver/run.h"

#include <cstdio>
#include <memory>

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

int run(int argc, char** argv)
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
    // Before any output file is opened, so an existing cache stays intact.
    if (!check_library(db->tracks))
        return 1;

    progress("Indexing\n");
    tagcache::list_cells path_order = make_path_order(db->tracks);
    tagcache::record_block records = tagcache::allocate_records(g_list_length(path_order.get()));
    if (!records) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    const std::uint32_t track_count = index_tracks(path_order.get(), records.get());

    for (int kind = 0; kind < tagcache::tag_kind_count; ++kind) {
        progress(tagcache::tag_kinds[kind].progress);
        if (!tagcache::build_tag_file(db->tracks, prefix, kind, tagcache::tag_magic,
                                      tagcache::tag_kinds[kind].merged, order))
            return 1;
    }

    progress("Building master index\n");
    if (!tagcache::build_master_index(path_order.get(), track_count, prefix, tagcache::tag_magic, order))
        return 1;
    return 0;
}

}  // namespace driver
