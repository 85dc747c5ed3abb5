#include "tagcache/master_index.h"

#include "tagcache/byte_order.h"
#include "tagcache/output_file.h"
#include "tagcache/tag_files.h"
#include "tagcache/track_index.h"

namespace tagcache {

index_numbers numbers_of(const Itdb_Track* track)
{
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    index_numbers n{};
    n.year = u(track->year);
    n.track_number = u(track->cd_nr) * 100u + u(track->track_nr);
    n.bitrate = u(track->bitrate);
    if (track->rating != 0) {
        // Seconds truncated toward zero, as a signed division does.
        n.length = u(track->tracklen / 1000);
        if (n.length == 0)
            n.length = 1;
        n.play_count = track->playcount != 0 ? track->playcount : 1u;
        n.play_time = track->rating * n.length * n.play_count / 100u;
    } else {
        n.length = u(track->tracklen);
        n.play_count = track->playcount;
        n.play_time = 0;
    }
    return n;
}

std::string index_file_name(const char* prefix) { return std::string(prefix) + "_idx.tcd"; }

bool build_master_index(GList* path_order, std::uint32_t track_count, const char* prefix,
                        std::uint32_t magic, int order)
{
    const std::string name = index_file_name(prefix);
    file_ptr out = open_output(name);
    if (!out)
        return false;
    FILE* f = out.get();
    if (std::fseek(f, header_size, SEEK_SET) != 0 || put_u32(f, 0, order) != 1)
        return write_failed(name);

    for (GList* cell = path_order; cell; cell = cell->next) {
        auto* track = static_cast<Itdb_Track*>(cell->data);
        const track_index_record& record = record_of(track);
        const index_numbers n = numbers_of(track);
        const std::uint32_t fields[14] = {
            static_cast<std::uint32_t>(record.slot[0]), static_cast<std::uint32_t>(record.slot[1]),
            static_cast<std::uint32_t>(record.slot[2]), static_cast<std::uint32_t>(record.slot[3]),
            static_cast<std::uint32_t>(record.slot[4]), static_cast<std::uint32_t>(record.slot[5]),
            n.year, n.track_number, n.bitrate, n.length, n.play_count, n.play_time, 0, 0,
        };
        for (std::uint32_t field : fields)
            if (put_u32(f, field, order) != 1)
                return write_failed(name);
        detach_record(track);
    }

    if (!finish_header(f, magic, track_count, order))
        return write_failed(name);
    return close_output(out, name);
}

}  // namespace tagcache
