// SPDX-License-Identifier: GPL-2.0-or-later
// The files beside an iTunesDB that a refused load blames, once the database is known to
// load without them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "load/companions.h"

namespace {

using program::companion;

const std::vector<companion> beside = {{"Play Counts", 200}, {"iTunesStats", 50}, {"OTGPlaylistInfo", 80}};

}  // namespace

// libgpod's reason names the file where it can; else every file beside that libgpod reads:
// the first play-count file and the On-The-Go playlists, not the play-count files after it.
TEST(BlamedCompanions, TheOneTheReasonNamesElseWhatLibgpodReads)
{
    const program::play_file_check play{"Play Counts"};
    EXPECT_EQ(program::blamed_companions(play, beside,
                                         "Not a Play Counts file: '/x/Play Counts' (missing mhdp header)."),
              std::vector<std::string>{"Play Counts"});
    EXPECT_EQ(program::blamed_companions(play, beside, "Illegal seek to offset 4"),
              (std::vector<std::string>{"Play Counts", "OTGPlaylistInfo"}));
    EXPECT_EQ(program::blamed_companions(play, beside, ""),
              (std::vector<std::string>{"Play Counts", "OTGPlaylistInfo"}));
}

TEST(BlamedCompanions, TheHintSaysWhatMovingThemLeavesOut)
{
    EXPECT_EQ(program::refused_for_hint({"Play Counts", "OTGPlaylistInfo"}),
              "move \"Play Counts\", \"OTGPlaylistInfo\" aside and run again (the plays and ratings recorded "
              "on the "
              "iPod since its last sync are then left out)");
    EXPECT_EQ(
        program::refused_for_hint({"OTGPlaylistInfo"}),
        "move \"OTGPlaylistInfo\" aside and run again (the On-The-Go playlists made on the iPod since its "
        "last sync are then left out)");
}
