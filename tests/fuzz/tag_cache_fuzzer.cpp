// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: a track list built from the fuzzer's bytes goes through the whole tag
// cache (six tag files and the master index) into a private folder, and the files are
// checked against each other: headers against lengths, entry counts, every offset in the
// index at the start of an entry of its file.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gpod/itdb.h>
#include <stdlib.h>

#include "driver/run.h"
#include "itdb_writer.h"
#include "tagcache/tag_files.h"

namespace {

// The little-endian 16-bit field at `at`.
std::size_t u16_at(const std::vector<unsigned char>& file, std::size_t at)
{
    return std::size_t{file[at]} | std::size_t{file[at + 1]} << 8;
}

class reader {
  public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint32_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t u16() { return u8() | u8() << 8; }
    std::uint32_t u32() { return u16() | u16() << 16; }
    std::string bytes(std::size_t n)
    {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

// A string of any bytes (a zero byte ends it, as in C), absent, or the same as the track
// before, so that merging has work to do.
std::optional<std::string> fuzzed_string(reader& in, const std::optional<std::string>& before)
{
    const std::uint32_t control = in.u8();
    switch (control % 4) {
    case 0: return std::nullopt;
    case 1: return before;
    case 2: return in.bytes(control / 4);
    default: return in.bytes(in.u16() % 4097);
    }
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "tag cache check failed: %s\n", what);
        std::abort();
    }
}

std::vector<unsigned char> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    check(static_cast<bool>(in), "a file is missing");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at)
{
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

void check_header(const std::vector<unsigned char>& file, std::uint32_t entries)
{
    check(file.size() >= 12, "file shorter than its header");
    check(le32(file, 0) == 0x54434806, "magic");
    check(le32(file, 4) == file.size() - 12, "data size");
    check(le32(file, 8) == entries, "entry count");
}

// Marks where each entry of a tag file starts; checks that the entries tile the body.
std::vector<bool> entry_starts(const std::vector<unsigned char>& file, bool merged, std::uint32_t tracks)
{
    std::vector<bool> starts(file.size() + 1, false);
    std::uint32_t count = 0;
    std::size_t at = 12;
    while (at < file.size()) {
        check(at + 4 <= file.size(), "entry header past the end");
        const std::size_t length = u16_at(file, at);
        const auto index = static_cast<std::uint32_t>(u16_at(file, at + 2));
        check(length % 4 == 0 && length >= 4 && at + 4 + length <= file.size(), "entry length");
        check(merged ? index == 0xFFFF : index < tracks, "index field");
        check(file[at + 4 + length - 1] == 0, "terminator");
        starts[at] = true;
        at += 4 + length;
        ++count;
    }
    check_header(file, count);
    return starts;
}

// A folder of this process's own, removed with what it holds when the fuzzer exits.
struct private_folder {
    std::string path;
    private_folder()
    {
        char name[] = "/tmp/quelmar-fuzz-XXXXXX";
        check(mkdtemp(name) != nullptr, "mkdtemp");
        path = name;
    }
    ~private_folder() { std::filesystem::remove_all(path); }
};

void no_progress(const char*) {}

// The entries a tag file must hold, in order, worked out the plain way: a stable sort of
// the tracks by strcmp on the attribute as stored (absent as ""); equal neighbours merged
// for artist, album, genre and composer (index 0xFFFF); for title and path one entry per
// track whose index is its place in the same sort by path; " " for an absent title, '/' for
// ':' in paths.
using entry = std::pair<std::string, std::uint32_t>;

std::vector<const Itdb_Track*> stable_order(const std::vector<Itdb_Track*>& tracks, int kind)
{
    std::vector<const Itdb_Track*> order(tracks.begin(), tracks.end());
    std::stable_sort(order.begin(), order.end(), [kind](const Itdb_Track* a, const Itdb_Track* b) {
        const char* x = tagcache::tag_attribute(a, kind);
        const char* y = tagcache::tag_attribute(b, kind);
        return std::strcmp(x ? x : "", y ? y : "") < 0;
    });
    return order;
}

std::vector<entry> expected_entries(const std::vector<Itdb_Track*>& tracks, int kind)
{
    std::map<const Itdb_Track*, std::uint32_t> path_position;
    for (const Itdb_Track* t : stable_order(tracks, 4))
        path_position.emplace(t, static_cast<std::uint32_t>(path_position.size()));
    const bool merged = kind != 3 && kind != 4;
    std::vector<entry> entries;
    for (const Itdb_Track* t : stable_order(tracks, kind)) {
        const char* value = tagcache::tag_attribute(t, kind);
        std::string text = value ? value : kind == 3 ? " " : "";
        if (kind == 4)
            std::replace(text.begin(), text.end(), ':', '/');
        if (!merged)
            entries.emplace_back(text, path_position.at(t));
        else if (entries.empty() || entries.back().first != text)
            entries.emplace_back(text, 0xFFFF);
    }
    return entries;
}

std::vector<entry> written_entries(const std::vector<unsigned char>& file)
{
    std::vector<entry> entries;
    for (std::size_t at = 12; at < file.size(); at += 4 + u16_at(file, at))
        entries.emplace_back(reinterpret_cast<const char*>(file.data() + at + 4),
                             static_cast<std::uint32_t>(u16_at(file, at + 2)));
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const private_folder owned;
    const std::string& folder = owned.path;
    static const std::string prefix = folder + "/tagcache";

    reader in(data, size);
    const std::size_t count = in.u16() % 301;
    std::vector<track_spec> specs;
    track_spec before;
    for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        track_spec t;
        t.title = fuzzed_string(in, before.title);
        t.artist = fuzzed_string(in, before.artist);
        t.album = fuzzed_string(in, before.album);
        t.genre = fuzzed_string(in, before.genre);
        t.composer = fuzzed_string(in, before.composer);
        t.ipod_path = fuzzed_string(in, before.ipod_path);
        t.year = static_cast<std::int32_t>(in.u32());
        t.cd_nr = static_cast<std::int32_t>(in.u32());
        t.track_nr = static_cast<std::int32_t>(in.u32());
        t.bitrate = static_cast<std::int32_t>(in.u32());
        t.tracklen = static_cast<std::int32_t>(in.u32());
        t.rating = in.u32();
        t.playcount = in.u32();
        specs.push_back(t);
        before = t;
    }
    std::vector<Itdb_Track*> tracks;
    for (const track_spec& s : specs)
        tracks.push_back(new_track(s));

    check(driver::write_tag_cache(tracks, prefix.c_str(), no_progress), "conversion failed");
    const auto n = static_cast<std::uint32_t>(tracks.size());
    std::vector<std::vector<unsigned char>> files;
    std::vector<std::vector<bool>> starts;
    for (int kind = 0; kind < 6; ++kind) {
        files.push_back(read_all(prefix + "_" + std::to_string(kind) + ".tcd"));
        starts.push_back(entry_starts(files.back(), kind != 3 && kind != 4, n));
        check(written_entries(files.back()) == expected_entries(tracks, kind), "entries not in sorted order");
    }
    const std::vector<unsigned char> index = read_all(prefix + "_idx.tcd");
    check_header(index, n);
    check(index.size() == 16 + 56ull * n && le32(index, 12) == 0, "index layout");
    for (std::uint32_t e = 0; e < n; ++e)
        for (int kind = 0; kind < 6; ++kind) {
            const std::uint32_t offset = le32(index, 16 + 56 * e + 4 * static_cast<std::size_t>(kind));
            const auto k = static_cast<std::size_t>(kind);
            check(offset < starts[k].size() && starts[k][offset], "index offset is not an entry start");
            if (kind == 3 || kind == 4)
                check(u16_at(files[k], offset + 2) == e, "entry names another index entry");
        }

    for (Itdb_Track* t : tracks)
        itdb_track_free(t);
    return 0;
}
