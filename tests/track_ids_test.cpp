// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar's itdb_track_add, reached by libgpod's parser in this test program as in quelmar
// (both export it): an id for every track that carries none, the rest as libgpod leaves it.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "load/load.h"
#include "load/track_ids.h"
#include "scratch.h"

namespace {

using ::PrintTo;  // rows print as their name

// Tracks whose paths give their table order back, with a few repeated tags.
std::vector<track_spec> numbered_tracks(int n)
{
    std::vector<track_spec> specs;
    for (int i = 0; i < n; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, ":M:F%02d:%04d.mp3", i % 7, i);
        specs.push_back({.title = "Song " + std::to_string(i % 40),
                         .artist = "Artist " + std::to_string(i % 9),
                         .ipod_path = path,
                         .year = 1990 + i % 30});
    }
    return specs;
}

struct ids_case {
    const char* name;
    track_ids ids;
    std::size_t given;
};

class TrackIds : public ::testing::TestWithParam<ids_case> {};

}  // namespace

TEST_P(TrackIds, EveryTrackEndsWithAUniqueIdInFileOrder)
{
    const ids_case& c = GetParam();
    const std::vector<track_spec> specs = numbered_tracks(300);
    scratch_dir db;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", specs, {{0, 5, 299}}, c.ids));
    const program::loaded_database loaded = program::load_database((db / "iTunesDB").c_str(), {"quelmar: "});
    ASSERT_TRUE(loaded.db) << printed(loaded.failed);
    EXPECT_EQ(program::track_ids_given(), c.given);
    const std::vector<Itdb_Track*> tracks = program::tracks_of(loaded.db->tracks);
    ASSERT_EQ(tracks.size(), specs.size());
    std::set<guint64> ids;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        EXPECT_EQ(std::string(tracks[i]->ipod_path), *specs[i].ipod_path);
        EXPECT_NE(tracks[i]->dbid, 0u);
        EXPECT_EQ(tracks[i]->dbid2, tracks[i]->dbid);
        ids.insert(tracks[i]->dbid);
    }
    EXPECT_EQ(ids.size(), tracks.size());
    // The defaults libgpod sets on every track it adds are set on these too.
    for (Itdb_Track* t : tracks)
        ASSERT_EQ(t->itdb, loaded.db.get());
}

INSTANTIATE_TEST_SUITE_P(Libraries, TrackIds,
                         ::testing::Values(ids_case{"WithIds", track_ids::written, 0},
                                           ids_case{"WithoutIds", track_ids::zeroed, 300},
                                           ids_case{"EverySecondWithoutAnId", track_ids::every_second_zeroed,
                                                    150}),
                         [](const auto& i) { return std::string(i.param.name); });

// libgpod adds the file's tracks from its last on: here twenty that hold ids come before
// the one id-less track, which fills the set from them. With GLib's generator seeded, those
// ids are its first twenty draws, so whatever libgpod itself draws first, quelmar's first
// draws are ids the file holds, and the id given must be none of them.
TEST(TrackIds, AnIdGivenIsNoneThatTheFileAlreadyHolds)
{
    constexpr guint32 seed = 20270102;
    g_random_set_seed(seed);
    std::vector<track_spec> specs = numbered_tracks(21);
    std::set<std::uint64_t> held;
    specs[0].dbid = 0;
    for (std::size_t i = 1; i < specs.size(); ++i) {
        const std::uint64_t high = g_random_int();
        specs[i].dbid = high << 32 | g_random_int();
        held.insert(*specs[i].dbid);
    }
    scratch_dir db;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", specs));
    g_random_set_seed(seed);
    const program::loaded_database loaded = program::load_database((db / "iTunesDB").c_str(), {"quelmar: "});
    ASSERT_TRUE(loaded.db) << printed(loaded.failed);
    const std::vector<Itdb_Track*> tracks = program::tracks_of(loaded.db->tracks);
    ASSERT_EQ(tracks.size(), specs.size());
    EXPECT_EQ(program::track_ids_given(), 1u);
    for (std::size_t i = 1; i < tracks.size(); ++i)
        EXPECT_EQ(tracks[i]->dbid, *specs[i].dbid);
    EXPECT_NE(tracks[0]->dbid, 0u);
    EXPECT_EQ(held.count(tracks[0]->dbid), 0u) << "the id given is one the file holds";
}

// The count is the last load's own: a database whose tracks all hold ids, loaded after one
// whose tracks hold none, got no id given.
TEST(TrackIds, TheCountIsTheLastLoadsOwn)
{
    const std::vector<track_spec> specs = numbered_tracks(30);
    scratch_dir without, with;
    ASSERT_TRUE(write_itunesdb(without / "iTunesDB", specs, {}, track_ids::zeroed));
    ASSERT_TRUE(write_itunesdb(with / "iTunesDB", specs, {}, track_ids::written));
    for (const auto& [db, given] : {std::pair{&without, 30u}, {&with, 0u}, {&without, 30u}}) {
        const program::loaded_database loaded =
            program::load_database((*db / "iTunesDB").c_str(), {"quelmar: "});
        ASSERT_TRUE(loaded.db) << printed(loaded.failed);
        EXPECT_EQ(program::track_ids_given(), given);
    }
}

TEST(TrackIdsOutsideALoad, ATrackAddedByHandKeepsLibgpodsOwnId)
{
    const program::db_ptr db(itdb_new());
    Itdb_Track* t = itdb_track_new();
    itdb_track_add(db.get(), t, -1);
    EXPECT_NE(t->dbid, 0u);
    EXPECT_EQ(t->dbid2, t->dbid);
    EXPECT_EQ(db->tracks->data, t);
}
