// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Publishing a tag cache, whole or not at all: the staged names and their creation, the check
// before the load, the read back, the renames, the cleanup and the signal lines. The seven
// files are written under their staged names (NAME.tmp) and renamed over the seven names
// only once all of them are complete and read back from the device, so a reader finds the
// previous cache, no master index (which no reader goes past), or the new one: never a mix.
// The directory is flushed after each step of the renames, so that a cache reported as
// written survives an unplug that follows at once.

#include <array>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/statvfs.h>

#include "common/format.h"
#include "convert/failure.h"
#include "os/stop_frame.h"

namespace tagcache::convert {

// NAME.tmp and NAME.old, where the staged cache writes and sets aside (format/format.h).
using tagcache::set_aside_name;
using tagcache::staged_name;

// A staged file just created, or why it could not be.
struct created_file {
    int fd = -1;
    maybe_failure failed;
};

// Creates staged_name(name) afresh, mode 0666 less the umask, for writing. Whatever stood
// there (a file left by a killed run, a link) is removed first, and the new file is created
// exclusively, so no link is written through. On failure "error opening NAME for output",
// with the cause naming the staged file and its directory.
created_file create_staged(const std::string& name);

// What the run can find out about its output before the load: whatever staged_cache would
// refuse at the names (see below), and whether the directory takes a new file (the first
// staged name is created and removed again: a read-only or full file system, a directory
// without write permission). Returns "error opening NAME for output" with its cause. A
// master index that a killed run set aside (set_aside_name) is removed.
maybe_failure check_output(const char* prefix);

// What a file system says of its room for this user.
struct device_room {
    unsigned long long free_bytes, block_bytes;
    bool counted;  // false: the file system counts no blocks, and free_bytes means nothing
};
// From statvfs: the blocks free to users other than root, of the fragment size (the block
// size where that is 0).
device_room room_of(const struct statvfs& info);
// space_cause when files of `sizes` bytes, each rounded up to a whole block, do not fit in
// `room`; "" when they fit, or its space is not counted.
std::string no_room_cause(const device_room& room, const std::array<std::uint64_t, cache_file_count>& sizes);

// One block as it was handed to a file: the read back compares it.
struct block_sum {
    std::uint64_t size;
    std::uint64_t hash;
};

// A staged file written in full and still open (its writeback perhaps started): its flush
// and its read back are still to come.
class written_file {
  public:
    written_file(std::string name, int fd, std::uint64_t size, std::vector<block_sum> sums);
    ~written_file();
    written_file(written_file&& from) noexcept;
    written_file& operator=(written_file&&) = delete;
    written_file(const written_file&) = delete;

    // Flushes the file to the device, closes it, then opens it again, drops its cached
    // pages and reads it back in full in reads of up to `capacity` bytes into `buffer`:
    // status 0 may only mean that the device holds these bytes. Returns why it failed: a
    // failed flush, close or read, or a device that returned other bytes than were
    // written (the cause names the first block that differs).
    maybe_failure flush_and_read_back(unsigned char* buffer, std::size_t capacity);
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }

  private:
    bool read_back(unsigned char* buffer, std::size_t capacity);
    // Records why `step` failed, from errno, naming the staged file; returns false.
    bool fail_writing(const char* step, const char* after = "");
    // Records that the device gave back other bytes than were written; returns false.
    bool fail_comparing(const std::string& what);

    std::string name_;
    int fd_;
    std::uint64_t size_;
    std::vector<block_sum> sums_;
    maybe_failure error_;
};

// The staged files of a run, checked once all are written: the writeback of each runs
// while the next ones are built, and the flush of the first can carry the others' metadata
// in the same journal commit. Against a build that checked each file as it was written,
// in the same rounds, that one took 1.10-1.19 times as long with the cache on the disk at
// 1,000 tracks, and up to 1.12 at 8,000; on the tmpfs, where a flush costs nothing,
// 0.94-1.03.
class deferred_checks {
  public:
    void add(written_file file) { files_.push_back(std::move(file)); }
    // written_file::flush_and_read_back on each, in the order they were added; the first
    // failure.
    maybe_failure check_all();
    const std::vector<written_file>& files() const { return files_; }

  private:
    std::vector<written_file> files_;
};

// A run's staged files, from before the first is created until the cache is renamed into
// place or given up. At most one exists at a time.
class staged_cache {
  public:
    // Checks the seven names: each is absent, a regular file or a symlink (which the new
    // file replaces; its target stays as it is). Anything else at a name (a directory,
    // FIFO, device), or a directory at a staged name, makes error() "error opening NAME for
    // output", with nothing changed. Anything else at a staged name is removed when that
    // file is written.
    // Then whether files of `sizes` bytes (in the order of cache_file_names) fit on the
    // device beside the previous cache, whose space comes back only after the renames: each
    // rounded up to the file system's block, against the space free to this user. When they
    // do not, error() is "error writing" the first file, with space_cause; nothing is
    // refused when the space cannot be told (statvfs fails, or counts no blocks at all, as
    // the FUSE FAT driver does).
    // While it lives, SIGINT, SIGTERM and SIGHUP (unless ignored when it began) remove the
    // staged files and then end the process by the same signal, with one line that says
    // where the replacement stood ("stopped by SIGINT: ...", after `line_prefix`, the
    // program's prefix of its own lines).
    staged_cache(const char* prefix, std::string_view line_prefix,
                 const std::array<std::uint64_t, cache_file_count>& sizes);
    // Removes the staged files unless commit() put them in place and puts the previous
    // signal handlers back.
    ~staged_cache();
    staged_cache(const staged_cache&) = delete;
    staged_cache& operator=(const staged_cache&) = delete;

    const maybe_failure& error() const { return error_; }

    // What a stop line says after "stopped by SIGINT: " of the cache in `state`: 0 the
    // staged files removed (the previous cache whole), 1 no master index, 2 the new cache in
    // place. When the staged cache ends, the stop frame before its own (os/stop_frame.h) is
    // left in the state it reached.
    static const char* state_line(int state);

    // Where each file goes once written (output_file::finish), in the order of
    // cache_file_names: commit() flushes and reads them back before it renames any.
    deferred_checks& written() { return written_; }

    // `failed` (from writing the first file not yet in written()) as it stands, or, when
    // it is a write that failed with ENOSPC, EDQUOT, EFBIG or EPERM (which a FUSE driver
    // may report for a full device) on a device that now has less free than the bytes
    // still to be written, with space_cause as its cause; on one that counts no blocks,
    // with uncounted_space_hint above its cause.
    failure explain_space(failure failed) const;

    // `failed` as it stands, or, when its reason means that the device failed or went away
    // (ENOTCONN and ECONNABORTED from a FUSE driver that ended, ENODEV, ENXIO, EIO), with the
    // hint that says so directly above its cause, and where the previous cache still
    // stands, that it does. commit() gives its own failures this hint.
    failure explain_device(failure failed) const;

    // Flushes and reads back the seven files in written() (written_file::flush_and_read_back):
    // the first failure ends it with nothing renamed, and so does a cache of which a file was
    // not handed over (an internal error). Then puts the seven staged files in place, with
    // SIGINT, SIGTERM and SIGHUP held back until it is done, in an order that never lets a
    // master index stand beside tag files of the other cache, even after a power cut: the
    // old master index is renamed aside (set_aside_name), the directory flushed to the
    // device; the six tag files renamed over their names, the directory flushed; the new
    // master index renamed into place, the directory flushed; then what was set aside is
    // removed. Where a rename does not replace a file (EEXIST: the FUSE FAT driver of
    // Debian 13), the file at its target is removed and the rename made again: by then no
    // master index leads to it.
    // - A failure before the first tag file is replaced (or removed) puts the old master index back:
    //   the old cache is whole, and the failure is "error writing NAME" with its cause.
    // - A failure after that leaves the folder without a master index, which no reader
    //   uses: the failure's first cause says so ("the cache is incomplete and holds no
    //   master index, ...").
    // - A failed flush after the last rename: "the new cache is in place but may not be on
    //   the device yet". A file system that cannot flush a directory (EINVAL, ENOTSUP) is
    //   no failure.
    // A directory at the set-aside name is refused before the load, like one at a staged name.
    maybe_failure commit();

  private:
    // Where the replacement stands, the stop frame's state for the handler's line: the
    // previous cache (or none) still whole, no master index at its name, or the new cache in
    // place.
    enum cache_state : std::size_t { previous_cache = 0, no_master_index = 1, new_cache = 2 };
    static constexpr std::size_t state_count = 3;
    // The hint above the cause of a failure that left the folder without a master index.
    static constexpr const char* no_index_hint =
        "the cache is incomplete and holds no master index, so no player reads it; run quelmar again";
    static const char* const state_lines[state_count];  // by cache_state, after "stopped by SIGINT: "

    maybe_failure check_room() const;
    // All seven files handed over, in order, and each flushed and read back.
    maybe_failure check_written();
    void take_cleanup_signals(std::string_view line_prefix);
    void remove_staged() const;
    maybe_failure publish();
    // publish()'s three steps, in order.
    maybe_failure set_old_index_aside();
    maybe_failure rename_tag_files();
    maybe_failure rename_new_index();
    // A failure that leaves no master index at its name (the tag files set aside with it
    // are of no use); one before any tag file was replaced, with the old master index put
    // back, which makes the old cache whole again.
    failure incomplete(failure f);
    failure put_back(failure f);
    std::string flushing() const;  // the step of a flush of the folder, as a failure names it

    std::array<std::string, cache_file_count> names_, staged_;
    std::string dir_;  // the directory that holds the cache
    std::array<std::uint64_t, cache_file_count> sizes_;
    deferred_checks written_;
    maybe_failure error_;
    bool committed_ = false;
    bool set_aside_ = false;  // the old master index stands at its set-aside name
    os::stop_frame frame_;
};

}  // namespace tagcache::convert
