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

std::vector<index_numbers> numbers_of_tracks(track_span tracks)
{
    std::vector<index_numbers> numbers;
    numbers.reserve(tracks.size());
    for (const Itdb_Track* track : tracks)
        numbers.push_back(numbers_of(track));
    return numbers;
}

std::string index_file_name(const char* prefix)
{
    return std::string(prefix) + "_idx.tcd";
}

bool write_master_index(const index_source& source, const char* prefix, std::uint32_t magic, int order)
{
    output_file out(index_file_name(prefix));
    if (!out.is_open())
        return false;
    const unsigned char zero_word[4] = {0, 0, 0, 0};
    if (!out.append(zero_word, sizeof zero_word))
        return false;

    const std::span<const std::uint32_t> path_order = source.path_order;
    for (std::size_t i = 0; i < path_order.size(); ++i) {
        // Path order jumps about the arrays: asking ahead overlaps the cache misses.
        if (i + 8 < path_order.size()) {
            __builtin_prefetch(source.records[path_order[i + 8]]);
            __builtin_prefetch(&source.numbers[path_order[i + 8]]);
        }
        const std::uint32_t position = path_order[i];
        const track_index_record& record = *source.records[position];
        const index_numbers& n = source.numbers[position];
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
    }
    return out.finish(magic, static_cast<std::uint32_t>(path_order.size()), order);
}

bool build_master_index(track_span path_order, const char* prefix, std::uint32_t magic, int order)
{
    std::vector<std::uint32_t> positions(path_order.size());
    std::vector<track_index_record*> records(path_order.size());
    for (std::size_t i = 0; i < path_order.size(); ++i) {
        positions[i] = static_cast<std::uint32_t>(i);
        records[i] = &record_of(path_order[i]);
    }
    const std::vector<index_numbers> numbers = numbers_of_tracks(path_order);
    const bool written = write_master_index({positions, records, numbers}, prefix, magic, order);
    for (Itdb_Track* track : path_order)
        detach_record(track);
    return written;
}

}  // namespace tagcache
