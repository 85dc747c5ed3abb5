// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: a track list built from the fuzzer's bytes goes through the whole tag
// cache (six tag files and the master index) into a private folder, and the result must
// pass the dump's reader and the plain oracle of tests/support (check_cache).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gpod/itdb.h>

#include "cache_oracle.h"
#include "fuzz_helpers.h"
#include "itdb_writer.h"
#include "program/pipeline.h"

namespace {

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

void no_progress(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::private_folder owned("quelmar-fuzz");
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

    fuzz::check(!program::write_tag_cache(tracks, prefix.c_str(), no_progress), "conversion failed");
    const std::string failed = check_cache(folder, tracks);
    fuzz::check(failed.empty(), failed.c_str());

    for (Itdb_Track* t : tracks)
        itdb_track_free(t);
    return 0;
}
