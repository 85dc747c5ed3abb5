// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run's own line for a stop signal (SIGINT, SIGTERM, SIGHUP) outside the load and the
// staged cache, which take the signals over while they live and put these back: from the
// start to the load (the check of the folder, the disk of an iPod spinning up), between the
// load and the first staged file, and after the staged cache has ended.

#include <csignal>
#include <string>
#include <vector>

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
    ~stop_lines();
    stop_lines(const stop_lines&) = delete;
    stop_lines& operator=(const stop_lines&) = delete;

    // Before the load, a stop removes `path` too: the probe that the check before the load
    // creates at the first staged name, once the directory lock makes such names the run's.
    void remove_before_load(const std::string& path);

    // The database is loaded: the lines after the load apply from now on.
    void loaded();

  private:
    std::vector<std::string> lines_;
    std::string probe_;
    struct taken_signal {
        int number;
        struct sigaction old;
    };
    std::vector<taken_signal> taken_;
};

}  // namespace program
