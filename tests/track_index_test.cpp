// SPDX-License-Identifier: GPL-2.0-or-later
// The track index records: one per track, attached for a run and detached by their owner.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/track_index.h"
#include "scratch.h"

TEST(TrackRecords, CarryThePathPositionAndAreDetachedByTheirOwner)
{
    memory_tracks t({{.ipod_path = "b"}, {.ipod_path = "a"}});
    std::vector<Itdb_Track*> tracks = t.tracks();
    for (Itdb_Track* track : tracks)
        track->userdata = nullptr;
    {
        const std::vector<std::uint32_t> by_path = {1, 0};
        const tagcache::convert::track_records records(tracks, by_path);
        EXPECT_EQ(tagcache::convert::record_of(t[1]).path_position, 0);
        EXPECT_EQ(tagcache::convert::record_of(t[0]).path_position, 1);
        EXPECT_EQ(&tagcache::convert::record_of(t[0]), &records.all()[0]);  // records stand in database order
        EXPECT_EQ(&tagcache::convert::record_of(t[1]), &records.all()[1]);
    }
    for (Itdb_Track* track : tracks)
        EXPECT_EQ(track->userdata, nullptr);
}

// A path order that is not one position per track would write outside the records: the
// run stops, in every build, before anything is written.
TEST(TrackRecordsDeathTest, RefuseAPathOrderThatIsNotOnePositionPerTrack)
{
    memory_tracks t({{.ipod_path = "b"}, {.ipod_path = "a"}});
    const std::vector<Itdb_Track*> tracks = t.tracks();
    const std::vector<std::uint32_t> short_order = {0}, past_the_end = {0, 2};
    // Nothing else is printed, but for qemu-user's own line on the abort, under emulation.
    const std::string alone = "^internal error: the path order is not one position per track\n"
                              "(qemu: uncaught target signal [0-9]+ \\(Aborted\\) - core dumped\n)?$";
    EXPECT_DEATH(tagcache::convert::track_records(tracks, short_order), alone);
    EXPECT_DEATH(tagcache::convert::track_records(tracks, past_the_end), alone);
}
