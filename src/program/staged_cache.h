// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Replacing a tag cache whole or not at all. The seven files are written under their
// staged names (NAME.tmp, see output_file) and renamed over the seven names only once all
// of them are complete, so a reader finds the previous cache, no master index (which no
// reader goes past), or the new one: never a mix.
// Each file is on the device before the first rename and the directory is flushed after the
// last, so that a cache reported as written survives an unplug that follows at once.

#include <array>
#include <csignal>
#include <string>

#include "convert/failure.h"
#include "format/format.h"

namespace program {

// "NAME.old": where the previous master index NAME stands while the tag files are replaced.
std::string set_aside_name(const std::string& index_name);

// What the run can find out about its output before the load: whatever staged_cache would
// refuse at the names (see below), and whether the directory takes a new file (the first
// staged name is created and removed again: a read-only or full file system, a directory
// without write permission). Returns "error opening NAME for output" with its cause. A
// master index that a killed run set aside (set_aside_name) is removed.
tagcache::convert::outcome check_output(const char* prefix);

// One run's exclusive hold on the cache's directory: a flock on the directory itself,
// which leaves no file behind and ends with the process, however it ends.
class directory_lock {
  public:
    // When another run holds the directory, error() is "another quelmar is writing the tag
    // cache in DIR". Where the file system has no flock (some network mounts), or the
    // directory cannot be opened (the output's own checks then report that), the run goes
    // on unlocked.
    explicit directory_lock(const std::string& dir);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

    const tagcache::convert::outcome& error() const { return error_; }

  private:
    int fd_ = -1;
    tagcache::convert::outcome error_;
};

// A run's staged files, from before the first is created until the cache is renamed into
// place or given up. At most one exists at a time.
class staged_cache {
  public:
    static constexpr std::size_t cleanup_signal_count = 3;  // SIGINT, SIGTERM, SIGHUP

    // Checks the seven names: each is absent, a regular file or a symlink (which the new
    // file replaces; its target stays as it is). Anything else at a name (a directory,
    // FIFO, device), or a directory at a staged name, makes error() "error opening NAME for
    // output", with nothing changed. Anything else at a staged name is removed when that
    // file is written.
    // While it lives, SIGINT, SIGTERM and SIGHUP (unless ignored when it began) remove the
    // staged files and then end the process by the same signal.
    explicit staged_cache(const char* prefix);
    // Removes the staged files unless commit() put them in place and puts the previous
    // signal handlers back.
    ~staged_cache();
    staged_cache(const staged_cache&) = delete;
    staged_cache& operator=(const staged_cache&) = delete;

    const tagcache::convert::outcome& error() const { return error_; }

    // Whether files of `sizes` bytes fit on the device beside the previous cache, whose
    // space comes back only after the renames: each rounded up to the file system's
    // block, against the space free to this user. When they do not, "error writing" the
    // first file, with space_cause; nothing when they do or the space cannot be told
    // (statvfs fails, or counts no blocks at all, as the FUSE FAT driver does).
    tagcache::convert::outcome
    check_room(const std::array<std::uint64_t, tagcache::cache_file_count>& sizes) const;

    // `failed` as it stands, or, when it is a write that failed with ENOSPC, EDQUOT, EFBIG
    // or EPERM (which a FUSE driver may report for a full device) on a device that now has
    // less free than the `left` bytes still to be written, with space_cause as its cause.
    tagcache::convert::failure explain_space(tagcache::convert::failure failed, std::uint64_t left) const;

    // Puts the seven staged files in place, with SIGINT, SIGTERM and SIGHUP held back until
    // it is done, in an order that never lets a master index stand beside tag files of the
    // other cache, even after a power cut: the old master index is renamed aside
    // (set_aside_name), the directory flushed to the device; the six tag files renamed over
    // their names, the directory flushed; the new master index renamed into place, the
    // directory flushed; then what was set aside is removed.
    // - A failure before the first tag file is replaced puts the old master index back:
    //   the old cache is whole, and the failure is "error writing NAME" with its cause.
    // - A failure after that leaves the folder without a master index, which no reader
    //   uses: the failure's first cause says so ("the cache is incomplete and holds no
    //   master index, ...").
    // - A failed flush after the last rename: "the new cache is in place but may not be on
    //   the device yet". A file system that cannot flush a directory (EINVAL, ENOTSUP) is
    //   no failure.
    // A directory at the set-aside name is refused before the load, like one at a staged name.
    tagcache::convert::outcome commit();

  private:
    void check_names();
    void take_cleanup_signals();
    void remove_staged() const;
    tagcache::convert::outcome publish();

    std::array<std::string, tagcache::cache_file_count> names_, staged_;
    std::string dir_;  // the directory that holds the cache
    tagcache::convert::outcome error_;
    bool committed_ = false;
    bool signals_taken_ = false;
    struct sigaction previous_[cleanup_signal_count] {};
    bool handled_[cleanup_signal_count]{};
};

}  // namespace program
