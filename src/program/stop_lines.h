// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run's own line for a stop signal (SIGINT, SIGTERM, SIGHUP) outside the load and the
// staged cache, which enter phases of their own while they live (os/run_phases.h): from
// the start to the load (the check of the folder, the disk of an iPod spinning up), between
// the load and the first staged file, and after the staged cache has ended.

#include <optional>
#include <string>

#include "os/run_phases.h"

namespace program {

class stop_lines {
  public:
    // Takes each stop signal that was not ignored when the run began. Its line says, by
    // the phase and by where the last staged cache left the folder:
    // "quelmar: stopped by SIGINT before the database was loaded: nothing was written; the
    // previous cache is unchanged"; once loaded, "...: no file of the cache was replaced;
    // the previous cache is unchanged", "...: the cache is incomplete and holds no master
    // index, so no player reads it; run quelmar again" or "...: the new cache was already
    // in place". Then the run ends by the signal itself.
    stop_lines();
    // Puts the previous handlers back.
    ~stop_lines() = default;
    stop_lines(const stop_lines&) = delete;
    stop_lines& operator=(const stop_lines&) = delete;

    // Before the load, a stop removes `path` too: the probe that the check before the load
    // creates at the first staged name, once the directory lock makes such names the run's.
    void remove_before_load(const std::string& path);

    // The database is loaded: the lines after the load apply from now on.
    void loaded();

  private:
    tagcache::os::phase_row& before_;
    tagcache::os::phase_row& after_;
    // Before the phase, which must be left before they go: by signal, the line before the
    // load, then the three after it.
    std::string lines_[std::size(tagcache::os::stop_signals)][1 + tagcache::os::stop_states];
    std::string probe_;
    std::optional<tagcache::os::entered_phase> phase_;
};

}  // namespace program
