// SPDX-License-Identifier: GPL-2.0-or-later
// The stages of a conversion in their fixed order, with the staged cache put in place at the end.

#include "program/pipeline.h"

#include <array>
#include <vector>

#include "common/format.h"
#include "convert/column_sorter.h"
#include "convert/master_index.h"
#include "convert/staged_cache.h"
#include "convert/tag_column.h"
#include "convert/tag_files.h"
#include "program/library_check.h"
#include "program/path_order.h"
#include "program/report.h"

namespace program {

namespace convert = tagcache::convert;

namespace {

constexpr tagcache::byte_order order = tagcache::cache_byte_order;

// The progress line that announces each kind's file, by kind number; sized by its rows,
// so that a missing one stops the build instead of printing a null.
constexpr const char* tag_file_progress[] = {
    "Building table of Artists\n", "Building table of Albums\n", "Building table of Genres\n",
    "Building table of Titles\n",  "Building table of Paths\n",  "Building table of Composers\n",
};
static_assert(std::size(tag_file_progress) == tagcache::tag_kind_count);

}  // namespace

convert::maybe_failure write_tag_cache(convert::track_span tracks, const char* prefix,
                                       void (*progress)(const char* line))
{
    // Copied once: every later step reads these compact copies, not libgpod's strings.
    std::vector<convert::tag_column> columns = convert::copy_columns(tracks);
    // Before any output file is opened, so an existing cache stays intact.
    if (convert::maybe_failure refused = check_library(tracks, columns))
        return refused;
    // Every file's size is known now. Also before any output file: nothing at the seven
    // names that a rename cannot replace, and room for the new cache beside the old. From
    // here on the seven names change all at once or not at all.
    std::array<std::uint64_t, tagcache::cache_file_count> sizes{};
    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds)
        sizes[number(kind)] = convert::tag_file_size(columns[number(kind)]);
    sizes.back() = tagcache::index_file_size(tracks.size());
    convert::staged_cache staged(prefix, program_prefix, sizes);
    if (staged.error())
        return staged.error();

    progress("Indexing\n");
    convert::column_sorter sorter;
    const path_order by_path = make_path_order(columns[number(tagcache::tag_kind::path)], sorter);
    const convert::track_records records(tracks, by_path.positions);

    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds) {
        progress(tag_file_progress[number(kind)]);
        convert::tag_column& column = columns[number(kind)];
        // The path file has the path order's key and sort: it is written in that order.
        const convert::tag_source source{records.all(), column,
                                         info(kind).order == tagcache::tag_order::by_path
                                             ? std::span<const std::uint32_t>(by_path.positions)
                                             : sorter.sort(column)};
        if (convert::maybe_failure failed =
                convert::build_tag_file(source, prefix, tagcache::tag_magic, order, staged.written()))
            return staged.explain_device(staged.explain_space(std::move(*failed)));
        // Done with: its memory goes back before the next kind's sort.
        column = convert::tag_column(kind);
    }

    progress("Building master index\n");
    // In database order: each entry goes to its track's path position.
    if (convert::maybe_failure failed =
            convert::build_master_index(tracks, prefix, tagcache::tag_magic, order, staged.written()))
        return staged.explain_device(staged.explain_space(std::move(*failed)));
    // Flushed and read back in full before the first rename.
    return staged.commit();
}

}  // namespace program
