// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Replacing a tag cache whole or not at all. The seven files are written under their
// staged names (NAME.tmp, see output_file) and renamed over the seven names only once all
// of them are complete, so a reader finds the previous cache or the new one, never a mix.
// Each file is on the device before the first rename and the directory is flushed after the
// last, so that a cache reported as written survives an unplug that follows at once.

#include <array>
#include <csignal>
#include <string>

#include "tagcache/format.h"

namespace driver {

using tagcache::cache_file_count;

// One run's hold on the cache's directory, from before the first staged file is created
// until the cache is renamed into place or given up. At most one exists at a time.
class staged_cache {
  public:
    static constexpr std::size_t cleanup_signal_count = 3;  // SIGINT, SIGTERM, SIGHUP

    // Takes an exclusive flock on the directory that holds the cache; when another run
    // holds it, prints "another quelmar is writing the tag cache in DIR" and is not ready.
    // (Where the file system has no flock, as on some network mounts, it goes on unlocked.)
    // Then checks the seven names: each is absent, a regular file or a symlink (which the
    // new file replaces; its target stays as it is). Anything else at a name (a directory,
    // FIFO, device) prints "error opening NAME for output" and is not ready, with nothing
    // changed. While it lives, SIGINT, SIGTERM and SIGHUP (unless ignored when it began)
    // remove the staged files and then end the process by the same signal.
    explicit staged_cache(const char* prefix);
    // Removes the staged files unless commit() put them in place; releases the lock and
    // puts the previous signal handlers back.
    ~staged_cache();
    staged_cache(const staged_cache&) = delete;
    staged_cache& operator=(const staged_cache&) = delete;

    bool ready() const { return ready_; }

    // Renames the seven staged files over their names, in order, then flushes the
    // directory to the device, with SIGINT, SIGTERM and SIGHUP held back until that is
    // done. Returns false, after printing "error writing NAME" for the first rename that
    // fails; the renames before it stay done, which is the one way a mix can remain. A
    // failed flush of the directory prints "error writing" the index's name and returns
    // false: the cache is in place but may not be on the device yet. A file system that
    // cannot flush a directory (EINVAL, ENOTSUP) is no failure.
    bool commit();

  private:
    void remove_staged() const;

    std::array<std::string, cache_file_count> names_, staged_;
    std::string dir_;  // the directory that holds the cache
    int lock_fd_ = -1;
    bool owner_ = false;  // the lock is ours (or there is none to take)
    bool ready_ = false;
    bool committed_ = false;
    struct sigaction previous_[cleanup_signal_count] {};
    bool handled_[cleanup_signal_count]{};
};

}  // namespace driver
