// SPDX-License-Identifier: GPL-2.0-or-later
// The run's table of endings in-process: the row of the phase the run is in decides what a
// stop removes and says, and phases nest. (What a phase does to an ignored signal: the load
// guard's test, which enters one; the load's other endings: its death tests.)

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os/run_phases.h"
#include "scratch.h"

namespace {

namespace os = tagcache::os;

// Fills `phase`'s row: for each stop signal and state, "PHASE SIG STATE\n".
os::phase_row& fill(os::run_phase phase, const char* name, std::string (&storage)[3][os::stop_states])
{
    os::phase_row& row = os::clear_phase_row(phase);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t state = 0; state < os::stop_states; ++state)
            os::prepare_stop_line(row, i, state, storage[i][state],
                                  std::string(name) + " SIG" + sigabbrev_np(os::stop_signals[i]) + " " +
                                      std::to_string(state) + "\n");
    return row;
}

}  // namespace

// Inside a nested phase its own row applies, its file removed; once it is left, the outer
// row applies again, in the state the inner one left it.
TEST(RunPhasesDeathTest, TheRowOfThePhaseTheRunIsInDecides)
{
    for (const bool inner_alive : {true, false}) {
        SCOPED_TRACE(inner_alive ? "inside the write" : "after it");
        const scratch_dir dir;
        const std::string file = dir / "staged";
        write_file(file, text("x"));
        EXPECT_EXIT(
            {
                std::string outer_lines[3][os::stop_states];
                std::string inner_lines[3][os::stop_states];
                fill(os::run_phase::after_load, "after", outer_lines);
                const os::entered_phase outer(os::run_phase::after_load);
                os::phase_row& row = fill(os::run_phase::write, "write", inner_lines);
                row.files[0] = file.c_str();
                row.state = 2;
                {
                    os::entered_phase inner(os::run_phase::write);
                    if (inner_alive)
                        std::raise(SIGTERM);
                    inner.leave(1);
                }
                std::raise(SIGTERM);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(SIGTERM), inner_alive ? "^write SIGTERM 2\n$" : "^after SIGTERM 1\n$");
        EXPECT_EQ(std::filesystem::exists(file), !inner_alive);  // only the write's row names it
    }
}
