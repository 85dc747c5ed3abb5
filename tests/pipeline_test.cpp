// SPDX-License-Identifier: GPL-2.0-or-later
// The whole conversion in-process, through write_tag_cache: values that libgpod hands over
// from damaged databases, a failed run, and the format's limit of 65,535 tracks checked by
// the dump's reader and the plain oracle.

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cache_oracle.h"
#include "common/format.h"
#include "program/pipeline.h"
#include "scratch.h"

namespace {

void ignore_progress(const char*) {}

}  // namespace

// Values libgpod hands over from real and damaged databases: each must convert without
// undefined behaviour (the sanitizer build runs this) and with the bytes the rules give.
TEST(HostileValues, ConvertAsTheyCome)
{
    scratch_dir dir;
    memory_tracks t({
        {.title = "tab\there\x01\x7f",
         .artist = "",
         .ipod_path = ":..:..:etc:passwd",
         .year = -1,
         .cd_nr = INT_MIN,
         .track_nr = INT_MAX,
         .bitrate = -1,
         .tracklen = -1,
         .rating = 255,
         .playcount = 0xFFFFFFFF},
        {.ipod_path = "", .year = 19601960, .cd_nr = 255, .tracklen = INT_MIN, .rating = 0x7FFFFFFF},
        {.title = "\xff\xfe", .ipod_path = "/etc/passwd", .tracklen = INT_MAX},
        {.ipod_path = "/etc/passwd"},
        {},
    });
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)), "");
    for (Itdb_Track* track : t.tracks())
        EXPECT_EQ(track->userdata, nullptr);

    // Path order: "" (track 1), absent (track 4: both are ""), "/etc/passwd" twice, then ":..".
    const bytes idx = read_file(dir / "tagcache_idx.tcd");
    ASSERT_EQ(idx.size(), 16u + 5 * 56);
    auto field = [&idx](std::size_t entry, std::size_t f) {
        return u32le_at(idx.data() + 16 + 56 * entry + 4 * f);
    };
    // Track 0, last by path: INT_MIN * 100 + INT_MAX wraps; rated 255, -1 ms is 0 s so 1 s.
    EXPECT_EQ(field(4, 6), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 7), 0x80000000u * 100u + 0x7FFFFFFFu);
    EXPECT_EQ(field(4, 8), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 9), 1u);
    EXPECT_EQ(field(4, 10), 0xFFFFFFFFu);
    EXPECT_EQ(field(4, 11), (255u * 0xFFFFFFFFu) / 100u);
    // Track 1, first by path: disc 255 gives 25500; INT_MIN ms is -2147483 s.
    EXPECT_EQ(field(0, 6), 19601960u);
    EXPECT_EQ(field(0, 7), 25500u);
    EXPECT_EQ(field(0, 9), static_cast<std::uint32_t>(-2147483));
    EXPECT_EQ(field(0, 11),
              static_cast<std::uint32_t>(0x7FFFFFFFu * static_cast<std::uint32_t>(-2147483)) / 100u);
    // Track 2, unrated: INT_MAX ms as it is.
    EXPECT_EQ(field(2, 9), 0x7FFFFFFFu);
    EXPECT_EQ(read_file(dir / "tagcache_4.tcd").size(), 12u + 8 + 8 + 16 + 16 + 24);
}

TEST(HostileValues, OneMebibyteTitleIsRefused)
{
    scratch_dir dir;
    memory_tracks t({{.title = std::string(1 << 20, 'x'), .ipod_path = ":big"}});
    const std::string prefix = dir / "tagcache";
    EXPECT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), ignore_progress)),
              "tag value too long in track :big\n");
    EXPECT_TRUE(dir.entries().empty());
}

namespace {

std::filesystem::path genre_staged_name;

// Puts a directory in the way of the genre file just before it is written, once the
// records exist.
void block_the_genre_file(const char* line)
{
    if (std::string_view(line) == "Building table of Genres\n")
        std::filesystem::create_directory(genre_staged_name);
}

}  // namespace

TEST(HostileValues, NoTrackKeepsARecordAfterAFailedRun)
{
    scratch_dir dir;
    memory_tracks t({{.artist = "A", .ipod_path = ":a"}, {.artist = "B", .ipod_path = ":b"}});
    genre_staged_name = dir / "tagcache_2.tcd.tmp";
    const std::string prefix = dir / "tagcache";
    EXPECT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), block_the_genre_file)),
              "quelmar: tagcache_2.tcd.tmp in " + dir.path().string() +
                  ": a directory stands there\nerror opening " + prefix + "_2.tcd for output\n");
    for (Itdb_Track* track : t.tracks())
        EXPECT_EQ(track->userdata, nullptr);  // the records were freed with the failed run
}

// Path positions up to 65534 (the last one an index field can hold), bodies many times the
// output buffer (256 KiB) so that files are flushed part-way and the buffer grows for the
// master index, thousands of merged values, alike prefixes and bytes above 0x7F.
TEST(FormatLimit, FullLibraryOf65535Tracks)
{
    std::vector<track_spec> specs;
    seeded_numbers numbers(65535);
    for (std::uint32_t i = 0; i < tagcache::max_tracks; ++i) {
        const std::uint32_t r = numbers.next();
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
