// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run's own line for a stop signal (SIGINT, SIGTERM, SIGHUP) outside the load and the
// staged cache, which enter stop frames of their own while they live (os/stop_frame.h):
// from the start to the load (the check of the folder, the disk of an iPod spinning up),
// between the load and the first staged file, and after the staged cache has ended.

#include <string>

#include "os/stop_frame.h"

namespace program {

class stop_lines {
  public:
    // Takes each stop signal that was not ignored when the run began. Its line says, by
    // the phase and by where the last staged cache left the folder:
    // "quelmar: stopped by SIGINT before the database was loaded: nothing was written; the
    // previous cache is unchanged"; once loaded, "...: no file of the cache was replaced;
    // the previous cache is unchanged", "...: the cache is incomplete and holds no master
    // index, so no player reads it; run quelmar again" or "...: the new cache was already
    // in place". Then the run ends by the signal itself. A signal whose handler cannot be
    // read or set keeps what it had: the run goes on without this line.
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
    // States 0 to 2 are a staged cache's (which hands its last one to this frame when it
    // ends); the last is before the load.
    tagcache::os::stop_frame frame_;
};

}  // namespace program
