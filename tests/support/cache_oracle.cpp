// SPDX-License-Identifier: GPL-2.0-or-later
// The plain oracle: every expectation worked out again from the tracks, the slow way.

#include "cache_oracle.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/format.h"
#include "dump/cache_reader.h"
#include "little_endian.h"

namespace {

using tagcache::tag_kind;

const char* attribute(const Itdb_Track* t, tag_kind kind)
{
    const char* fields[] = {t->artist, t->album, t->genre, t->title, t->ipod_path, t->composer};
    return fields[number(kind)];
}

std::vector<const Itdb_Track*> stable_order(const std::vector<Itdb_Track*>& tracks, tag_kind kind)
{
    std::vector<const Itdb_Track*> order(tracks.begin(), tracks.end());
    std::stable_sort(order.begin(), order.end(), [kind](const Itdb_Track* a, const Itdb_Track* b) {
        const char* x = attribute(a, kind);
        const char* y = attribute(b, kind);
        return std::strcmp(x ? x : "", y ? y : "") < 0;
    });
    return order;
}

// The text each track shows in the file of `kind`: " " for an absent title, '/' for ':'.
std::string text_of(const Itdb_Track* t, tag_kind kind)
{
    const char* value = attribute(t, kind);
    std::string text = value ? value : kind == tag_kind::title ? " " : "";
    if (kind == tag_kind::path)
        std::replace(text.begin(), text.end(), ':', '/');
    return text;
}

// Fields 6-11 of the entry, by the rules in plain words: rated tracks count whole seconds
// (at least 1) and at least one play, and their play time is rating x length x plays / 100
// in 32 bits; unrated ones keep milliseconds and plays, with no play time.
std::vector<std::uint32_t> numbers(const Itdb_Track* t)
{
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    std::vector<std::uint32_t> n = {u(t->year), u(t->cd_nr) * 100u + u(t->track_nr), u(t->bitrate)};
    if (t->rating == 0) {
        n.insert(n.end(), {u(t->tracklen), t->playcount, 0u});
        return n;
    }
    const std::uint32_t seconds = std::max(u(t->tracklen / 1000), 1u);
    const std::uint32_t plays = std::max(t->playcount, 1u);
    n.insert(n.end(), {seconds, plays, t->rating * seconds * plays / 100u});
    return n;
}

// The entries of a tag file that the dump's reader has accepted: text and index field.
std::vector<std::pair<std::string, std::uint32_t>> written_entries(const std::string& path)
{
    std::vector<unsigned char> file;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            file.insert(file.end(), buffer, buffer + n);
        std::fclose(f);
    }
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (std::size_t at = tagcache::header_size; at + 4 <= file.size();) {
        const std::size_t length = u16le_at(file.data() + at);
        entries.emplace_back(reinterpret_cast<const char*>(file.data() + at + 4),
                             u16le_at(file.data() + at + 2));
        at += 4 + length;
    }
    return entries;
}

}  // namespace

std::string check_cache(const std::string& dir, const std::vector<Itdb_Track*>& tracks)
{
    dump::cache_reader cache;
    dump::cache_error error;
    if (!cache.load(dir, error))
        return "the dump's reader refuses it: " + error.file +
               (error.offset ? ": offset " + std::to_string(*error.offset) : "") + ": " + error.what;
    if (cache.track_count() != tracks.size())
        return "track count " + std::to_string(cache.track_count());

    const std::vector<const Itdb_Track*> by_path = stable_order(tracks, tag_kind::path);
    std::unordered_map<const Itdb_Track*, std::uint32_t> path_position;
    for (std::uint32_t e = 0; e < by_path.size(); ++e)
        path_position.emplace(by_path[e], e);
    for (const tag_kind kind : tagcache::all_tag_kinds) {
        // Every index entry must show its track's value; the reader has checked that the
        // offsets hit entries and that the title and path entries name their index entry.
        for (std::uint32_t e = 0; e < by_path.size(); ++e)
            if (cache.text(e, kind) != text_of(by_path[e], kind))
                return std::string(info(kind).name) + " of entry " + std::to_string(e);
        // The file lists the values in the stable order, merged where the kind merges; title
        // and path entries carry their track's path position.
        std::vector<std::pair<std::string, std::uint32_t>> expected;
        for (const Itdb_Track* t : stable_order(tracks, kind)) {
            const std::string text = text_of(t, kind);
            if (!info(kind).merged())
                expected.emplace_back(text, path_position.at(t));
            else if (expected.empty() || expected.back().first != text)
                expected.emplace_back(text, tagcache::merged_index);
        }
        if (written_entries(dir + "/" + tagcache::tag_file_name(tagcache::cache_prefix, kind)) != expected)
            return std::string(info(kind).name) + " file does not hold the sorted values";
    }
    for (std::uint32_t e = 0; e < by_path.size(); ++e) {
        const std::vector<std::uint32_t> n = numbers(by_path[e]);
        for (std::size_t f = 0; f < n.size(); ++f)
            if (cache.field(e, tagcache::first_number_field + f) != n[f])
                return "field " + std::to_string(tagcache::first_number_field + f) + " of entry " +
                       std::to_string(e);
    }
    return "";
}
