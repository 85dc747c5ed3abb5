// SPDX-License-Identifier: GPL-2.0-or-later
// Stop frames in-process: the frame the run is in decides what a stop removes and says, and
// frames nest. (What a frame does to an ignored signal: the load guard's test, which enters
// one; the load's other endings: its death tests.)

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os/stop_frame.h"
#include "scratch.h"

namespace {

namespace os = tagcache::os;

// For each state, "NAME: stopped by SIGx STATE".
void fill(os::stop_frame& frame, const std::string& name)
{
    for (std::size_t state = 0; state < os::stop_frame::most_states; ++state) {
        std::string rest = " ";
        rest += std::to_string(state);  // not " " + ...: GCC 12's -O3 warns of a false overlap
        frame.set_line(state, name + ": ", rest);
    }
}

}  // namespace

// Inside a nested frame its own line applies, its file removed; once it is left, the outer
// frame applies again, in the state the inner one left it.
TEST(StopFrameDeathTest, TheFrameTheRunIsInDecides)
{
    for (const bool inner_alive : {true, false}) {
        SCOPED_TRACE(inner_alive ? "inside the write" : "after it");
        const scratch_dir dir;
        const std::string file = dir / "staged";
        write_file(file, text("x"));
        EXPECT_EXIT(
            {
                os::stop_frame outer;
                fill(outer, "after");
                outer.enter();
                {
                    os::stop_frame inner;
                    fill(inner, "write");
                    inner.remove_on_stop(3, file);
                    inner.set_state(2);
                    inner.enter();
                    if (inner_alive)
                        std::raise(SIGTERM);
                    inner.leave(1);
                }
                std::raise(SIGTERM);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(SIGTERM),
            inner_alive ? "^write: stopped by SIGTERM 2\n$" : "^after: stopped by SIGTERM 1\n$");
        EXPECT_EQ(std::filesystem::exists(file), !inner_alive);  // only the write's frame names it
    }
}

// Another handler's end removes what the current frame names, files before the folder.
TEST(StopFrameDeathTest, AnEndInAFrameRemovesWhatItNames)
{
    const scratch_dir dir;
    const std::string folder = dir / "copy";
    const std::string file = folder + "/iTunesDB";
    std::filesystem::create_directory(folder);
    write_file(file, text("x"));
    EXPECT_EXIT(
        {
            os::stop_frame frame;
            frame.remove_on_stop(0, file);
            frame.remove_folder_on_stop(folder);
            frame.enter();
            os::end_in_frame("ended\n", 3);
        },
        ::testing::ExitedWithCode(3), "^ended\n$");
    EXPECT_FALSE(std::filesystem::exists(folder));
}
