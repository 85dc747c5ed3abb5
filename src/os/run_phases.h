// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run's one table of how it ends in each phase: a row per phase of the run, saying what
// an ending in that phase removes and which line it writes, for a stop signal (SIGINT,
// SIGTERM, SIGHUP) and for the phase's other endings (the load's crashes and limits), and
// the one handler for the stop signals, which reads the row of the phase the run is in. A
// handler can only unlink, write and end, so each phase's owner fills its row with texts and
// paths prepared beforehand and keeps them alive while it is in the phase.
//
// The phases, in the order a run goes through them:
// - before_load: from the start to the load (the check of the folder); its probe file.
// - load: while libgpod loads, the first time or again from a copy; the copy and its folder,
//   and a line for each crash and limit (program/load_guard.h).
// - after_load: from the load to the staged cache, and after it, by where it left the folder.
// - write: while the staged files exist, writing them and putting them in place (by
//   where the replacement stands: the previous cache whole, no master index, the new cache).

#include <csignal>
#include <cstddef>
#include <string>

#include "os/signal_end.h"

namespace tagcache::os {

enum class run_phase : int { before_load, load, after_load, write };
inline constexpr std::size_t run_phase_count = 4;

// The most lines a phase has for one signal, chosen by its state.
inline constexpr std::size_t stop_states = 3;
// The most files a stop removes: the seven staged files of the write.
inline constexpr std::size_t stop_files = 7;
// The most other endings a phase has: the load's crash in libgpod and in quelmar's own code
// for each of six signals, and three limits.
inline constexpr std::size_t phase_endings = 16;

struct phase_row {
    // By stop signal (in the order of stop_signals), then by the row's state: the line a
    // stop writes, or null for none.
    const char* volatile lines[std::size(stop_signals)][stop_states];
    volatile std::size_t lengths[std::size(stop_signals)][stop_states];
    volatile std::sig_atomic_t state;  // 0 to stop_states - 1
    // Removed before the line, the files first; null where none.
    const char* volatile files[stop_files];
    const char* volatile folder;
    // By the owner's own numbering: the line of each other way the phase ends (end_phase),
    // or null for none.
    const char* volatile endings[phase_endings];
    volatile std::size_t ending_lengths[phase_endings];
};

// The row of `phase`, emptied, for its owner to fill before it enters the phase.
phase_row& clear_phase_row(run_phase phase);

// `line` (its newline included) as the row's line for the stop signal at `index` in
// stop_signals and `state`; `storage` keeps the text, and must outlive the phase.
void prepare_stop_line(phase_row& row, std::size_t index, std::size_t state, std::string& storage,
                       std::string line);

// `text` as the row's other ending at `slot`; `storage` as for prepare_stop_line.
void prepare_ending(phase_row& row, std::size_t slot, std::string& storage, std::string text);

// Ends the run in `phase` other than by a stop (a crash, a limit): removes what its row names,
// its files and then its folder, writes its ending at `slot` (none when not prepared) and
// exits with `status`, each straight through the kernel. Safe in a signal handler.
[[noreturn]] void end_phase(run_phase phase, std::size_t slot, int status);

// A phase entered for the life of the object: while it lives, a stop signal removes what
// its row names, writes its line and ends the run by the signal itself. Entering takes the
// stop signals for the one handler, except one that was ignored when the phase began (nohup,
// a background job), and leaving puts back what each had, then makes the phase before
// current again. Phases nest: a load inside the run's before_load, say.
class entered_phase {
  public:
    explicit entered_phase(run_phase phase);
    ~entered_phase();
    entered_phase(const entered_phase&) = delete;
    entered_phase& operator=(const entered_phase&) = delete;

    // 0, or the signal whose handler could not be read or set (errno tells why): the
    // signals taken before it stay taken until the phase is left.
    int failed_signal() const { return failed_signal_; }

    // The owner's next phase, without a moment in which no handler is set.
    void move_to(run_phase phase);

    // Leaves the phase now, with the phase before in `outer_state` (-1: as it was).
    // Returns whether every handler was put back.
    bool leave(int outer_state = -1);

  private:
    int previous_phase_;
    bool left_ = false;
    int failed_signal_ = 0;
    struct sigaction old_[std::size(stop_signals)] = {};
    bool taken_[std::size(stop_signals)] = {};
};

}  // namespace tagcache::os
