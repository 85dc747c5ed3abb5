#include "tagcache/master_index.h"

#include "tagcache/byte_order.h"
#include "tagcache/output_file.h"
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

namespace {

// The walk goes in path order, which has nothing to do with where libgpod put the tracks:
// asking for the lines of the tracks ahead overlaps the cache misses. The track itself is
// fetched 16 steps ahead, its record (through `userdata`, loaded by then) 8 steps ahead.
void prefetch_ahead(track_span path_order, std::size_t i)
{
    if (i + 16 < path_order.size()) {
        const Itdb_Track* far = path_order[i + 16];
        __builtin_prefetch(&far->tracklen);
        __builtin_prefetch(&far->playcount);
        __builtin_prefetch(&far->userdata);
    }
    if (i + 8 < path_order.size()) {
        // A record may straddle two cache lines.
        if (const auto* record = static_cast<const char*>(path_order[i + 8]->userdata)) {
            __builtin_prefetch(record);
            __builtin_prefetch(record + sizeof(track_index_record) - 1);
        }
    }
}

}  // namespace

std::string index_file_name(const char* prefix)
{
    return std::string(prefix) + "_idx.tcd";
}

bool build_master_index(track_span path_order, std::uint32_t track_count, const char* prefix,
                        std::uint32_t magic, int order)
{
    output_file out(index_file_name(prefix));
    if (!out.is_open())
        return false;
    const unsigned char zero_word[4] = {0, 0, 0, 0};
    if (!out.append(zero_word, sizeof zero_word))
        return false;

    for (std::size_t i = 0; i < path_order.size(); ++i) {
        prefetch_ahead(path_order, i);
        Itdb_Track* track = path_order[i];
        const track_index_record& record = record_of(track);
        const index_numbers n = numbers_of(track);
        const std::uint32_t fields[14] = {
            static_cast<std::uint32_t>(record.slot[0]),
            static_cast<std::uint32_t>(record.slot[1]),
            static_cast<std::uint32_t>(record.slot[2]),
            static_cast<std::uint32_t>(record.slot[3]),
            static_cast<std::uint32_t>(record.slot[4]),
            static_cast<std::uint32_t>(record.slot[5]),
            n.year,
            n.track_number,
            n.bitrate,
            n.length,
            n.play_count,
            n.play_time,
            0,
            0,
        };
        unsigned char* room = out.reserve(sizeof fields);
        if (!room)
            return false;
        for (std::uint32_t field : fields) {
            store_u32(room, field, order);
            room += 4;
        }
        out.commit(sizeof fields);
        detach_record(track);
    }
    return out.finish(magic, track_count, order);
}

}  // namespace tagcache
