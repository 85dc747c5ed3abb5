#include "tagcache/tag_files.h"

#include <cstring>

#include "tagcache/byte_order.h"
#include "tagcache/list_cells.h"
#include "tagcache/output_file.h"
#include "tagcache/track_index.h"

namespace tagcache {

const tag_kind_info tag_kinds[tag_kind_count] = {
    {"Building table of Artists\n", true},  {"Building table of Albums\n", true},
    {"Building table of Genres\n", true},   {"Building table of Titles\n", false},
    {"Building table of Paths\n", false},   {"Building table of Composers\n", true},
};

const char* tag_attribute(const Itdb_Track* track, int kind)
{
    switch (kind) {
    case 0: return track->artist;
    case 1: return track->album;
    case 2: return track->genre;
    case 3: return track->title;
    case 4: return track->ipod_path;
    case 5: return track->composer;
    default: return nullptr;
    }
}

const char* tag_value(Itdb_Track* track, int kind)
{
    if (kind < 0 || kind >= tag_kind_count)
        return nullptr;
    if (kind == path_kind && track->ipod_path) {
        for (char* c = track->ipod_path; *c; ++c)
            if (*c == ':')
                *c = '/';
    }
    const char* value = tag_attribute(track, kind);
    if (value)
        return value;
    return kind == 3 ? " " : "";
}

std::string tag_file_name(const char* prefix, int kind)
{
    return std::string(prefix) + "_" + std::to_string(kind) + ".tcd";
}

std::uint32_t tag_entry_size(const char* text)
{
    return static_cast<std::uint32_t>(4 + ((std::strlen(text) + 4) & ~std::size_t{3}));
}

int put_tag_entry(std::FILE* out, const char* text, std::uint32_t index, int order)
{
    static const unsigned char zeros[3] = {0, 0, 0};
    const std::size_t with_nul = std::strlen(text) + 1;
    const std::size_t fill = (4 - with_nul % 4) % 4;
    const auto length = static_cast<std::uint32_t>(with_nul + fill);
    if (put_u16(out, length, order) != 1 || put_u16(out, index, order) != 1)
        return 0;
    if (std::fwrite(text, with_nul, 1, out) != 1)
        return 0;
    return fill == 0 || std::fwrite(zeros, fill, 1, out) == 1 ? 1 : 0;
}

namespace {

// Plain unsigned-byte order (strcmp), not a collation: the player compares bytes.
gint by_attribute(gconstpointer a, gconstpointer b, gpointer kind)
{
    const int k = GPOINTER_TO_INT(kind);
    const char* x = tag_attribute(static_cast<const Itdb_Track*>(a), k);
    const char* y = tag_attribute(static_cast<const Itdb_Track*>(b), k);
    return std::strcmp(x ? x : "", y ? y : "");
}

}  // namespace

bool build_tag_file(GList* tracks, const char* prefix, int kind, std::uint32_t magic, bool merged,
                    int order)
{
    const std::string name = tag_file_name(prefix, kind);
    file_ptr out = open_output(name);
    if (!out)
        return false;
    if (std::fseek(out.get(), header_size, SEEK_SET) != 0)
        return write_failed(name);

    // Sorted before the walk, so the path file sorts in ':' form like the path order.
    list_cells sorted(g_list_sort_with_data(g_list_copy(tracks), by_attribute, GINT_TO_POINTER(kind)));

    std::uint32_t entry_count = 0;
    auto offset = static_cast<std::uint32_t>(header_size);
    std::uint32_t next_offset = offset;
    const char* previous = nullptr;
    for (GList* cell = sorted.get(); cell; cell = cell->next) {
        auto* track = static_cast<Itdb_Track*>(cell->data);
        track_index_record& record = record_of(track);
        const char* value = tag_value(track, kind);
        if (!merged || !previous || std::strcmp(previous, value) != 0) {
            ++entry_count;
            offset = next_offset;
            const std::uint32_t index =
                merged ? merged_index : static_cast<std::uint32_t>(record.slot[path_position_slot]);
            if (put_tag_entry(out.get(), value, index, order) != 1)
                return write_failed(name);
            next_offset += tag_entry_size(value);
        }
        record.slot[kind] = static_cast<std::int32_t>(offset);
        previous = value;
    }

    if (!finish_header(out.get(), magic, entry_count, order))
        return write_failed(name);
    return close_output(out, name);
}

}  // namespace tagcache
