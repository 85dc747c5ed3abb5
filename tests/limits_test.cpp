// SPDX-License-Identifier: GPL-2.0-or-later
// The converter at the format's limit, in-process: 65,535 tracks, the most a cache holds,
// checked by the dump's reader and the plain oracle.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_oracle.h"
#include "format/format.h"
#include "program/pipeline.h"
#include "scratch.h"

namespace {

void ignore_progress(const char*) {}

}  // namespace

// Path positions up to 65534 (the last one an index field can hold), bodies many times the
// output buffer (256 KiB) so that files are flushed part-way and the buffer grows for the
// master index, thousands of merged values, alike prefixes and bytes above 0x7F.
TEST(FormatLimit, FullLibraryOf65535Tracks)
{
    std::vector<track_spec> specs;
    std::uint32_t x = 65535;
    for (std::uint32_t i = 0; i < tagcache::max_tracks; ++i) {
        x = x * 1103515245u + 12345u;
        const std::uint32_t r = x >> 8;
        char path[64];
        std::snprintf(path, sizeof path, ":iPod_Control:Music:F%02u:%s%05u.mp3", r % 50,
                      r % 13 == 0 ? "\xc3\xa9" : "", (r >> 6) % 40000);
        track_spec s{.ipod_path = path,
                     .year = static_cast<std::int32_t>(1950 + r % 70),
                     .cd_nr = static_cast<std::int32_t>(r % 3),
                     .track_nr = static_cast<std::int32_t>(r % 20),
                     .bitrate = 128,
                     .tracklen = static_cast<std::int32_t>(r % 600'000),
                     .rating = r % 4 == 0 ? 20 * (r % 6) : 0,
                     .playcount = r % 9};
        s.title = "Song " + std::to_string(r % 20000);
        if (r % 17 != 0)
            s.artist = "Artist " + std::to_string(r % 3000);
        s.album = "Album " + std::to_string(r % 6000) + (r % 5 == 0 ? " \xe2\x80\x94 Live" : "");
        s.genre = r % 7 == 0 ? std::string("\xc3\x89lectro") : "Genre " + std::to_string(r % 25);
        if (r % 3 == 0)
            s.composer = "Composer " + std::to_string(r % 900);
        specs.push_back(s);
    }
    memory_tracks t(specs);
    scratch_dir dir;
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)), "");
    EXPECT_EQ(check_cache(dir.path().string(), t.tracks()), "");
    EXPECT_GT(std::filesystem::file_size(dir / "tagcache_4.tcd"), 4 * 256 * 1024u);
    EXPECT_EQ(std::filesystem::file_size(dir / "tagcache_idx.tcd"), tagcache::index_file_size(65535));
    for (Itdb_Track* track : t.tracks())
        ASSERT_EQ(track->userdata, nullptr);
}
