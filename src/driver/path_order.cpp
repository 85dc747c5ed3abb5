#include "driver/path_order.h"

#include <cstdio>
#include <cstring>

#include <gpod/itdb.h>

#include "tagcache/tag_files.h"

namespace driver {

bool check_library(GList* tracks)
{
    const guint count = g_list_length(tracks);
    if (count > max_tracks) {
        std::fprintf(stderr, "too many tracks: %u, the tag cache holds at most 65535\n", count);
        return false;
    }
    for (GList* cell = tracks; cell; cell = cell->next) {
        const auto* track = static_cast<const Itdb_Track*>(cell->data);
        for (int kind = 0; kind < tagcache::tag_kind_count; ++kind) {
            const char* value = tagcache::tag_attribute(track, kind);
            if (value && std::strlen(value) > tagcache::max_tag_text) {
                std::fprintf(stderr, "tag value too long in track %s\n",
                             track->ipod_path ? track->ipod_path : "(no path)");
                return false;
            }
        }
    }
    return true;
}

namespace {

// Unsigned bytes (strcmp), the order the player searches in. Compared in ':' form: the
// path file rewrites separators only after this order is fixed.
gint by_path(gconstpointer a, gconstpointer b)
{
    const char* x = static_cast<const Itdb_Track*>(a)->ipod_path;
    const char* y = static_cast<const Itdb_Track*>(b)->ipod_path;
    return std::strcmp(x ? x : "", y ? y : "");
}

}  // namespace

tagcache::list_cells make_path_order(GList* tracks)
{
    return tagcache::list_cells(g_list_sort(g_list_copy(tracks), by_path));
}

std::uint32_t index_tracks(GList* path_order, tagcache::track_index_record* records)
{
    std::uint32_t position = 0;
    for (GList* cell = path_order; cell; cell = cell->next, ++position) {
        tagcache::track_index_record& record = records[position];
        record.slot[tagcache::path_position_slot] = static_cast<std::int32_t>(position);
        tagcache::attach_record(static_cast<Itdb_Track*>(cell->data), &record);
    }
    return position;
}

}  // namespace driver
