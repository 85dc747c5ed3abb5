// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar's itdb_track_add, reached by libgpod's parser in this test program as in quelmar
// (both export it): an id for every track that carries none, the rest as libgpod leaves it.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/load.h"
#include "program/track_ids.h"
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
    const program::loaded_database loaded = program::load_database((db / "iTunesDB").c_str());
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

TEST(TrackIdsOutsideALoad, ATrackAddedByHandKeepsLibgpodsOwnId)
{
    const program::db_ptr db(itdb_new());
    Itdb_Track* t = itdb_track_new();
    itdb_track_add(db.get(), t, -1);
    EXPECT_NE(t->dbid, 0u);
    EXPECT_EQ(t->dbid2, t->dbid);
    EXPECT_EQ(db->tracks->data, t);
}
