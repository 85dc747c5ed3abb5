// SPDX-License-Identifier: GPL-2.0-or-later
// The staged cache: the built quelmar replacing an existing cache of another library (a
// run that completes leaves the new cache whole, any failure or interruption leaves the old
// one whole, and nothing else stays behind), on FUSE FAT too, and in-process the hold on the
// cleanup signals. Faults are made for real: strace stops the run at a chosen system call,
// a file-size limit cuts a write, a directory or FIFO stands at a name. (The power-cut
// states: crash_states_test.cpp; the lock, the read back and the room have files of their own.)

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache_folders.h"
#include "convert/output_file.h"
#include "convert/staged_cache.h"
#include "expected_output.h"
#include "libraries.h"
#include "program/pipeline.h"
#include "run_binary.h"
#include "scratch.h"
#include "syscalls.h"

namespace {

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

// How a run leaves the master index's name.
enum class index_left {
    as_renamed,  // the old one, or the new one once all seven are renamed
    gone,        // none at its name, none set aside
    set_aside,   // the old one at its set-aside name (a killed run's)
};

// The folder as it was, with the first `renamed` names holding the new cache; once all
// seven are renamed, or the master index is gone, no staged file is left either.
snapshot expected_after(const snapshot& before, std::size_t renamed,
                        index_left index = index_left::as_renamed)
{
    snapshot s = renamed == cache_files.size() || index == index_left::gone ? without_staged(before) : before;
    for (std::size_t i = 0; i < renamed; ++i)
        s[cache_files[i]] = shared().new_cache.at(cache_files[i]);
    if (index != index_left::as_renamed) {
        if (index == index_left::set_aside)
            s["tagcache_idx.tcd.old"] = before.at("tagcache_idx.tcd");
        s.erase("tagcache_idx.tcd");
    }
    return s;
}

// The hint above the cause of a write that failed as an unplugged device fails: with the
// previous cache still in place, and once the replacement has begun.
#define UNPLUGGED_BEFORE_THE_RENAMES                                                                         \
    "quelmar: the device failed or was unplugged while the cache was written: the previous cache is "        \
    "unchanged (the next run removes what is left of the new one); check the cable and the card, "           \
    "mount the device again and run quelmar again\n"
#define UNPLUGGED                                                                                            \
    "quelmar: the device failed or was unplugged while the cache was written: check the cable and "          \
    "the card, mount the device again and run quelmar again\n"

struct fault_case {
    const char* name;
    // A directory put at this name in place of the old file (or beside the cache).
    const char* directory_at = nullptr;
    // Puts something else in the way, in the work folder or outside it (where links point).
    void (*arrange)(const scratch_dir& work, const scratch_dir& outside) = nullptr;
    // strace's fault injection, before the program; "STDOUT" stands for the capture file,
    // DIR for the work folder (strace names a file descriptor's file by its full path),
    // "DATABASE" for the database's path.
    std::vector<std::string> inject = {};
    bool stdout_closed = false;
    int status = 0;
    const char* message = nullptr;  // the lines after the banner, or nullptr for none; DIR: the folder
    std::size_t progress = 9;       // progress lines printed
    std::size_t renamed = 0;        // names that hold the new cache afterwards: 0 (old), 7 (new)
    index_left index = index_left::as_renamed;
    bool killed = false;         // SIGKILL: the staged files stay until the next run clears them
    bool no_replace = false;     // on a driver whose rename never replaces a file (EEXIST)
    const char* gone = nullptr;  // a name that holds neither cache afterwards
};
class CacheReplacement : public ::testing::TestWithParam<fault_case> {};

void fifo_at_titles(const scratch_dir& w, const scratch_dir&)
{
    fs::remove(w / "tagcache_3.tcd");
    ASSERT_EQ(mkfifo((w / "tagcache_3.tcd").c_str(), 0644), 0);
}
void link_to_a_file(const scratch_dir& w, const scratch_dir& outside)
{
    write_file(outside / "precious", text("not a tag file"));
    fs::remove(w / "tagcache_2.tcd");
    fs::create_symlink(outside / "precious", w / "tagcache_2.tcd");
}
void dangling_link(const scratch_dir& w, const scratch_dir& outside)
{
    fs::remove(w / "tagcache_idx.tcd");
    fs::create_symlink(outside / "created-through-the-link", w / "tagcache_idx.tcd");
}
void stale_staged_files(const scratch_dir& w, const scratch_dir&)
{
    write_file(w / "tagcache_1.tcd.tmp", text("left by a killed run"));
    fs::create_symlink("/nonexistent/target", w / "tagcache_idx.tcd.tmp");
}

}  // namespace

TEST_P(CacheReplacement, NamesHoldTheOldCacheOrTheNewOneAndNothingElse)
{
    const fault_case& c = GetParam();
    scratch_dir work, outside, captures;
    put_old_cache(work);
    if (c.directory_at) {
        fs::remove(work / c.directory_at);
        fs::create_directory(work / c.directory_at);
    }
    if (c.arrange)
        c.arrange(work, outside);
    const snapshot before = snapshot_of(work.path()), outside_before = snapshot_of(outside.path());

    run_options options{work.path().string()};
    if (!c.inject.empty()) {
        options.stdout_path = captures / "stdout";
        options.wrapper = {"strace", "-o", "/dev/null"};
        for (const std::string& arg : c.inject)
            options.wrapper.push_back(arg == "STDOUT"     ? options.stdout_path
                                      : arg == "DATABASE" ? shared().new_database()
                                                          : with_folder(arg, work));
    }
    options.stdout_closed = c.stdout_closed;
    if (c.no_replace)
        on_a_driver_that_does_not_replace(options);
    const run_result r = run_binary(QUELMAR_BIN, {shared().new_database()}, options);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, banner + (c.message ? with_folder(c.message, work) + "\n" : ""));
    EXPECT_EQ(r.out, c.stdout_closed ? "" : progress_up_to(c.progress));
    const snapshot after = snapshot_of(work.path());
    snapshot expected = expected_after(before, c.renamed, c.index);
    if (c.gone)
        expected.erase(c.gone);
    EXPECT_EQ(c.killed ? without_staged(after) : after, expected);
    EXPECT_EQ(snapshot_of(outside.path()), outside_before);  // what links pointed at
    if (c.killed) {
        // The next run clears what the killed one left.
        ASSERT_EQ(run_binary(QUELMAR_BIN, {shared().new_database()}, {work.path().string()}).status, 0);
        EXPECT_EQ(snapshot_of(work.path()), shared().new_cache);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CacheReplacement,
    ::testing::Values(
        // What stands in the way is found before the load.
        fault_case{.name = "DirectoryAtTheFirstName",
                   .directory_at = "tagcache_0.tcd",
                   .status = 1,
                   .message = "quelmar: tagcache_0.tcd in DIR: a directory stands there\n"
                              "error opening tagcache_0.tcd for output",
                   .progress = 0},
        fault_case{.name = "DirectoryAtTheGenreName",
                   .directory_at = "tagcache_2.tcd",
                   .status = 1,
                   .message = "quelmar: tagcache_2.tcd in DIR: a directory stands there\n"
                              "error opening tagcache_2.tcd for output",
                   .progress = 0},
        fault_case{.name = "DirectoryAtTheIndexName",
                   .directory_at = "tagcache_idx.tcd",
                   .status = 1,
                   .message = "quelmar: tagcache_idx.tcd in DIR: a directory stands there\n"
                              "error opening tagcache_idx.tcd for output",
                   .progress = 0},
        fault_case{.name = "FifoAtAName",
                   .arrange = fifo_at_titles,
                   .status = 1,
                   .message = "quelmar: tagcache_3.tcd in DIR: a FIFO stands there\n"
                              "error opening tagcache_3.tcd for output",
                   .progress = 0},
        fault_case{.name = "DirectoryAtAStagedName",
                   .directory_at = "tagcache_4.tcd.tmp",
                   .status = 1,
                   .message = "quelmar: tagcache_4.tcd.tmp in DIR: a directory stands there\n"
                              "error opening tagcache_4.tcd for output",
                   .progress = 0},
        fault_case{.name = "DirectoryAtTheSetAsideName",
                   .directory_at = "tagcache_idx.tcd.old",
                   .status = 1,
                   .message = "quelmar: tagcache_idx.tcd.old in DIR: a directory stands there\n"
                              "error opening tagcache_idx.tcd for output",
                   .progress = 0},
        fault_case{.name = "SymlinkAtANameIsReplacedNotFollowed", .arrange = link_to_a_file, .renamed = 7},
        fault_case{.name = "DanglingSymlinkCreatesNoTarget", .arrange = dangling_link, .renamed = 7},
        // A file, FIFO or link at a staged name is a killed run's: ours to remove.
        fault_case{.name = "StagedFilesOfAKilledRunAreCleared", .arrange = stale_staged_files, .renamed = 7},
        fault_case{.name = "StandardOutputAClosedPipe", .stdout_closed = true, .progress = 0, .renamed = 7},
        fault_case{.name = "SigintAtAProgressLine",
                   .inject = {"-P", "STDOUT", "-e", "trace=write", "-e", "inject=write:signal=SIGINT:when=5"},
                   .status = 130,
                   .message = "quelmar: stopped by SIGINT: the staged files were removed; the previous cache "
                              "is unchanged",
                   .progress = 5},
        fault_case{
            .name = "SigtermAtTheLastProgressLine",
            .inject = {"-P", "STDOUT", "-e", "trace=write", "-e", "inject=write:signal=SIGTERM:when=9"},
            .status = 143,
            .message = "quelmar: stopped by SIGTERM: the staged files were removed; the previous "
                       "cache is unchanged"},
        fault_case{.name = "SighupWhileAFileIsOpen",
                   .inject = {"-P", "tagcache_5.tcd.tmp", "-e", "inject=openat:signal=SIGHUP"},
                   .status = 129,
                   .message = "quelmar: stopped by SIGHUP: the staged files were removed; the previous cache "
                              "is unchanged",
                   .progress = 8},
        // Before the load, in the check of the folder (its probe at the first staged name,
        // which goes too).
        fault_case{.name = "SigintInTheCheckBeforeTheLoad",
                   .inject = {"-P", "tagcache_0.tcd.tmp", "-e", "trace=openat", "-e",
                              "inject=openat:signal=SIGINT:when=1"},
                   .status = 130,
                   .message = "quelmar: stopped by SIGINT before the database was loaded: nothing was "
                              "written; the previous cache is unchanged",
                   .progress = 0},
        // During the load: libgpod's own open of the database (the first is quelmar's check).
        fault_case{
            .name = "SigintWhileLoading",
            .inject = {"-P", "DATABASE", "-e", "trace=openat", "-e", "inject=openat:signal=SIGINT:when=2"},
            .status = 130,
            .message = "quelmar: stopped by SIGINT while loading the database: nothing was written; the "
                       "previous cache is unchanged",
            .progress = 1},
        fault_case{
            .name = "SigtermWhileLoading",
            .inject = {"-P", "DATABASE", "-e", "trace=openat", "-e", "inject=openat:signal=SIGTERM:when=2"},
            .status = 143,
            .message = "quelmar: stopped by SIGTERM while loading the database: nothing was written; the "
                       "previous cache is unchanged",
            .progress = 1},
        fault_case{
            .name = "SighupWhileLoading",
            .inject = {"-P", "DATABASE", "-e", "trace=openat", "-e", "inject=openat:signal=SIGHUP:when=2"},
            .status = 129,
            .message = "quelmar: stopped by SIGHUP while loading the database: nothing was written; the "
                       "previous cache is unchanged",
            .progress = 1},
        // The first open of tagcache_0.tcd.tmp is the check before the load; the second creates it.
        fault_case{.name = "SigkillAtTheFirstFile",
                   .inject = {"-P", "tagcache_0.tcd.tmp", "-e", "inject=openat:signal=SIGKILL:when=2"},
                   .status = 137,
                   .progress = 3,
                   .killed = true},
        fault_case{.name = "SigkillAtTheIndex",
                   .inject = {"-P", "tagcache_idx.tcd.tmp", "-e", "inject=openat:signal=SIGKILL"},
                   .status = 137,
                   .killed = true},
        fault_case{.name = "SigkillJustBeforeTheFirstRename",
                   .inject = {"-e", "trace=" + syscalls::rename, "-e",
                              "inject=" + syscalls::rename + ":error=EINTR:signal=SIGKILL:when=1"},
                   .status = 137,
                   .killed = true},
        // Held back during the renames: the cache goes in whole, then the signal ends the run.
        fault_case{.name = "SigintAtTheFirstRename",
                   .inject = {"-e", "trace=" + syscalls::rename, "-e",
                              "inject=" + syscalls::rename + ":signal=SIGINT:when=1"},
                   .status = 130,
                   .message = "quelmar: stopped by SIGINT: the new cache was already in place",
                   .renamed = 7},
        // The system's reason, with the staged name and the directory the user can act on; found
        // before the load, by the first staged name's create.
        fault_case{
            .name = "ReadOnlyFileSystem",
            .inject = {"-P", "tagcache_0.tcd.tmp", "-e", "trace=openat", "-e", "inject=openat:error=EROFS"},
            .status = 1,
            .message =
                "quelmar: the iPod is mounted read-only, often after an unplug without eject: unmount it, "
                "let fsck repair it, mount it again\n"
                "quelmar: cannot create tagcache_0.tcd.tmp in DIR: Read-only file system\n"
                "error opening tagcache_0.tcd for output",
            .progress = 0},
        fault_case{.name = "DiskFull",
                   .inject = {"-P", "DIR/tagcache_3.tcd.tmp", "-e", "trace=write", "-e",
                              "inject=write:error=ENOSPC"},
                   .status = 1,
                   .message = "quelmar: writing tagcache_3.tcd.tmp in DIR: No space left on device\n"
                              "error writing tagcache_3.tcd",
                   .progress = 6},
        // The FUSE driver ended under the write (the device unplugged): named so, with the old
        // cache in place.
        fault_case{.name = "DeviceGoneWhileWriting",
                   .inject = {"-P", "DIR/tagcache_4.tcd.tmp", "-e", "trace=write", "-e",
                              "inject=write:error=ECONNABORTED"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: writing tagcache_4.tcd.tmp in DIR: Software caused connection abort\n"
                   "error writing tagcache_4.tcd",
                   .progress = 7},
        fault_case{.name = "DeviceGoneAtAFlush",
                   .inject = {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=ENOTCONN:when=2"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: flushing tagcache_1.tcd.tmp in DIR to the "
                   "device: Transport endpoint is not connected\n"
                   "error writing tagcache_1.tcd"},
        // FAT turns itself read-only on an error it finds, in the middle of a run.
        fault_case{
            .name = "FileSystemTurnsReadOnly",
            .inject = {"-P", "DIR/tagcache_3.tcd.tmp", "-e", "trace=write", "-e", "inject=write:error=EROFS"},
            .status = 1,
            .message = "quelmar: the iPod is mounted read-only, often after an unplug without eject: "
                       "unmount it, let fsck repair it, mount it again\n"
                       "quelmar: writing tagcache_3.tcd.tmp in DIR: Read-only file system\n"
                       "error writing tagcache_3.tcd",
            .progress = 6},
        // A close can report a failed write that nothing before did (NFS, some FUSE drivers).
        fault_case{
            .name = "CloseOfAStagedFileFails",
            .inject = {"-P", "DIR/tagcache_3.tcd.tmp", "-e", "trace=close", "-e", "inject=close:error=EIO"},
            .status = 1,
            .message = UNPLUGGED_BEFORE_THE_RENAMES
            "quelmar: closing tagcache_3.tcd.tmp in DIR: Input/output error\n"
            "error writing tagcache_3.tcd"},
        // A name that cannot be looked at is refused before anything is written.
        fault_case{.name = "NameThatCannotBeLookedAt",
                   .inject = {"-e", "quiet=path-resolution", "-P", "tagcache_3.tcd", "-e",
                              "trace=" + syscalls::lookup, "-e", "inject=" + syscalls::lookup + ":error=EIO"},
                   .status = 1,
                   .message = "quelmar: tagcache_3.tcd in DIR: Input/output error\n"
                              "error opening tagcache_3.tcd for output",
                   .progress = 0},
        // A read back that fails is a failed write too: the reopen, then the read.
        fault_case{.name = "ReopenForTheReadBackFails",
                   .inject = {"-P", "tagcache_5.tcd.tmp", "-e", "trace=openat", "-e",
                              "inject=openat:error=EACCES:when=2"},
                   .status = 1,
                   .message = "quelmar: reading back tagcache_5.tcd.tmp in DIR: Permission denied\n"
                              "error writing tagcache_5.tcd"},
        fault_case{.name = "ReadBackFails",
                   .inject = {"-P", "DIR/tagcache_2.tcd.tmp", "-e", "trace=pread64", "-e",
                              "inject=pread64:error=EIO"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: reading back tagcache_2.tcd.tmp in DIR: Input/output error\n"
                   "error writing tagcache_2.tcd"},
        // A file whose data did not reach the device is a failed write: first, middle, last.
        // Each is flushed and read back once all seven are written.
        fault_case{.name = "SyncOfTheFirstFileFails",
                   .inject = {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=1"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: flushing tagcache_0.tcd.tmp in DIR to the device: Input/output error\n"
                   "error writing tagcache_0.tcd"},
        fault_case{.name = "SyncOfTheTitleFileFails",
                   .inject = {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=4"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: flushing tagcache_3.tcd.tmp in DIR to the device: Input/output error\n"
                   "error writing tagcache_3.tcd"},
        fault_case{.name = "SyncOfTheIndexFails",
                   .inject = {"-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=7"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: flushing tagcache_idx.tcd.tmp in DIR to the device: Input/output error\n"
                   "error writing tagcache_idx.tcd"},
        // The folder's flush after each step: the old master index set aside (it is put
        // back), the tag files renamed (no master index is left), the new one renamed (the
        // cache is in place, but its names may not be on the device).
        fault_case{.name = "SyncAfterTheOldIndexIsSetAsideFails",
                   .inject = {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1"},
                   .status = 1,
                   .message = UNPLUGGED_BEFORE_THE_RENAMES
                   "quelmar: flushing DIR to the device: Input/output "
                   "error\nerror writing tagcache_idx.tcd"},
        fault_case{
            .name = "SyncAfterTheTagFilesFails",
            .inject = {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"},
            .status = 1,
            .message = "quelmar: the cache is incomplete and holds no master index, so no player reads "
                       "it; run quelmar again\n" UNPLUGGED
                       "quelmar: flushing DIR to the device: Input/output error\n"
                       "error writing tagcache_idx.tcd",
            .renamed = 6,
            .index = index_left::gone},
        fault_case{
            .name = "SyncOfTheDirectoryFails",
            .inject = {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=3"},
            .status = 1,
            .message = "quelmar: the new cache is in place but may not be on the device yet: run sync, "
                       "or quelmar again, before unplugging\n" UNPLUGGED
                       "quelmar: flushing DIR to the device: Input/output error\n"
                       "error writing tagcache_idx.tcd",
            .renamed = 7},
        fault_case{.name = "DirectoryThatCannotBeSyncedAtAllPasses",
                   .inject = {"-e", "trace=fsync", "-e", "inject=fsync:error=EOPNOTSUPP"},
                   .renamed = 7},
        fault_case{.name = "DirectoryThatCannotBeSyncedPasses",
                   .inject = {"-e", "trace=fsync", "-e", "inject=fsync:error=EINVAL"},
                   .renamed = 7},
        // A signal held back through a failure that leaves no master index says so.
        fault_case{
            .name = "SigintThroughARenameThatLeavesNoIndex",
            .inject = {"-e", "trace=fsync," + syscalls::rename, "-e", "inject=fsync:signal=SIGINT:when=1",
                       "-e", "inject=" + syscalls::rename + ":error=EPERM:when=4"},
            .status = 130,
            .message = "quelmar: stopped by SIGINT: the cache is incomplete and holds no master index, "
                       "so no player reads it; run quelmar again",
            .renamed = 2,
            .index = index_left::gone},
        // Killed between the steps: the next run removes what is set aside and writes a whole cache.
        fault_case{.name = "SigkillAfterTheOldIndexIsSetAside",
                   .inject = {"-e", "trace=" + syscalls::rename, "-e",
                              "inject=" + syscalls::rename + ":error=EINTR:signal=SIGKILL:when=2"},
                   .status = 137,
                   .index = index_left::set_aside,
                   .killed = true},
        // A driver whose rename never replaces a file: once the old master index is set
        // aside, each old file is removed and the rename made again.
        fault_case{.name = "RenameThatDoesNotReplace", .renamed = 7, .no_replace = true},
        fault_case{
            .name = "RenameThatDoesNotReplaceOverAFolderWithoutAnIndex",
            .arrange = [](const scratch_dir& w, const scratch_dir&) { fs::remove(w / "tagcache_idx.tcd"); },
            .renamed = 7,
            .no_replace = true},
        fault_case{
            .name = "RemovingTheFirstOldTagFileFails",
            .inject = {"-e", "quiet=path-resolution", "-P", "tagcache_0.tcd", "-e",
                       "trace=" + syscalls::unlink, "-e", "inject=" + syscalls::unlink + ":error=EPERM"},
            .status = 1,
            .message = "quelmar: removing tagcache_0.tcd in DIR, which the rename of tagcache_0.tcd.tmp "
                       "did not replace: Operation not permitted\nerror writing tagcache_0.tcd",
            .no_replace = true},
        fault_case{
            .name = "RemovingALaterOldTagFileFails",
            .inject = {"-e", "quiet=path-resolution", "-P", "tagcache_2.tcd", "-e",
                       "trace=" + syscalls::unlink, "-e", "inject=" + syscalls::unlink + ":error=EPERM"},
            .status = 1,
            .message = "quelmar: the cache is incomplete and holds no master index, so no player reads "
                       "it; run quelmar again\n"
                       "quelmar: removing tagcache_2.tcd in DIR, which the rename of tagcache_2.tcd.tmp "
                       "did not replace: Operation not permitted\nerror writing tagcache_2.tcd",
            .renamed = 2,
            .index = index_left::gone,
            .no_replace = true},
        // The first old tag file is gone, so the old master index is not put back.
        fault_case{
            .name = "RenameAfterTheFirstOldTagFileIsRemovedFails",
            .inject = {"-P", "tagcache_0.tcd.tmp", "-e", "trace=" + syscalls::rename, "-e",
                       "inject=" + syscalls::rename + ":error=EIO:when=2"},
            .status = 1,
            .message = "quelmar: the cache is incomplete and holds no master index, so no player reads "
                       "it; run quelmar again\n" UNPLUGGED
                       "quelmar: renaming tagcache_0.tcd.tmp in DIR to tagcache_0.tcd: Input/output "
                       "error\nerror writing tagcache_0.tcd",
            .index = index_left::gone,
            .no_replace = true,
            .gone = "tagcache_0.tcd"},
        fault_case{.name = "SigkillBeforeTheNewIndexIsRenamed",
                   .inject = {"-e", "trace=" + syscalls::rename, "-e",
                              "inject=" + syscalls::rename + ":error=EINTR:signal=SIGKILL:when=8"},
                   .status = 137,
                   .renamed = 6,
                   .index = index_left::set_aside,
                   .killed = true}),
    [](const auto& i) { return std::string(i.param.name); });

// Between the load and the first staged file: an empty library's notice is the one call
// there that strace can stop at (the third write: the banner, "Loading iTunesDB", the notice).
TEST(CacheReplacement, SigtermBetweenTheLoadAndTheFirstStagedFileSaysSo)
{
    scratch_dir work;
    put_old_cache(work);
    const snapshot before = snapshot_of(work.path());
    run_options options{work.path().string()};
    options.wrapper = {
        "strace", "-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:signal=SIGTERM:when=3"};
    const run_result r = run_binary(QUELMAR_BIN, {shared().empty_db / "iTunesDB"}, options);
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.err, banner + "quelmar: the database holds no tracks: the cache written is empty\n"
                              "quelmar: stopped by SIGTERM: no file of the cache was replaced; the previous "
                              "cache is unchanged\n");
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    EXPECT_EQ(snapshot_of(work.path()), before);
}

// A rename that fails at each position of the eight: the old master index set aside, the six
// tag files, the new master index. Until a tag file is replaced the old cache is whole again;
// after that the folder holds no master index, and the first cause says so.
std::vector<fault_case> failed_renames()
{
    static const std::string names[] = {"SettingTheOldIndexAside",
                                        "TagFile0",
                                        "TagFile1",
                                        "TagFile2",
                                        "TagFile3",
                                        "TagFile4",
                                        "TagFile5",
                                        "TheNewIndex"};
    static std::vector<std::string> injects, messages;
    injects.clear();
    messages.clear();
    for (int k = 1; k <= 8; ++k)
        injects.push_back("inject=" + syscalls::rename + ":error=EPERM:when=" + std::to_string(k));
    messages.push_back(
        "quelmar: setting tagcache_idx.tcd in DIR aside as tagcache_idx.tcd.old: Operation not "
        "permitted\nerror writing tagcache_idx.tcd");
    for (std::size_t i = 0; i < cache_files.size(); ++i)
        messages.push_back(
            std::string(i == 0 ? ""
                               : "quelmar: the cache is incomplete and holds no master index, so no "
                                 "player reads it; run quelmar again\n") +
            "quelmar: renaming " + cache_files[i] + ".tmp in DIR to " + cache_files[i] +
            ": Operation not permitted\nerror writing " + cache_files[i]);
    std::vector<fault_case> rows;
    for (std::size_t k = 0; k < 8; ++k)
        rows.push_back({.name = names[k].c_str(),
                        .inject = {"-e", "trace=" + syscalls::rename, "-e", injects[k]},
                        .status = 1,
                        .message = messages[k].c_str(),
                        .renamed = k < 2 ? 0 : k - 1,
                        .index = k < 2 ? index_left::as_renamed : index_left::gone});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(FailedRename, CacheReplacement, ::testing::ValuesIn(failed_renames()),
                         [](const auto& i) { return std::string(i.param.name); });

// Every byte position at which a write can fail: one run per file-size limit, with SIGXFSZ
// at its default as in a user's shell. Each run reports the file and leaves the old cache.
// The empty library's files are headers alone, which go out only when the file is closed:
// a close that fails is a failed write too.
TEST(CacheReplacement, EveryFileSizeLimitIsReportedAndKeepsTheOldCache)
{
    const struct {
        std::string database;
        const snapshot& cache;
        std::string notice;  // after the banner, before any failure
    } libraries[] = {{shared().new_database(), shared().new_cache, ""},
                     {shared().empty_db / "iTunesDB", shared().empty_cache,
                      "quelmar: the database holds no tracks: the cache written is empty\n"}};
    for (const auto& library : libraries) {
        std::vector<std::size_t> sizes;
        std::size_t largest = 0;
        for (const std::string& name : cache_files) {
            sizes.push_back(library.cache.at(name).size() - 5);
            largest = std::max(largest, sizes.back());
        }
        for (std::size_t limit = 0; limit <= largest; ++limit) {
            SCOPED_TRACE(library.database + ", limit " + std::to_string(limit));
            scratch_dir work;
            put_old_cache(work);
            const run_result r =
                run_binary(QUELMAR_BIN, {library.database}, {work.path().string(), static_cast<long>(limit)});
            std::size_t failing = 0;
            while (failing < cache_files.size() && sizes[failing] <= limit)
                ++failing;
            if (failing == cache_files.size()) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, banner + library.notice);
                EXPECT_EQ(snapshot_of(work.path()), library.cache);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, banner + library.notice +
                                 with_folder("quelmar: writing " + cache_files[failing] +
                                                 ".tmp in DIR: File too large\nerror writing " +
                                                 cache_files[failing] + "\n",
                                             work));
            EXPECT_EQ(r.out, progress_up_to(failing < 6 ? failing + 3 : 9));
            EXPECT_EQ(snapshot_of(work.path()), shared().old_cache);
        }
    }
}

// A link to a file outside planted at a staged name between the unlink and the create
// (strace skips that unlink, the fifth: the check before the load
// creates and removes tagcache_0.tcd.tmp first): the create refuses to go through it, the file it
// points to is untouched, and the run's cleanup removes the link with the staged files.
TEST(CacheReplacement, LinkPlantedAtAStagedNameIsNotFollowed)
{
    scratch_dir work, outside;
    put_old_cache(work);
    write_file(outside / "precious", text("not a tag file"));
    fs::create_symlink(outside / "precious", work / "tagcache_2.tcd.tmp");
    run_options traced{work.path().string()};
    traced.wrapper = {"strace",
                      "-o",
                      "/dev/null",
                      "-e",
                      "trace=" + syscalls::unlink,
                      "-e",
                      "inject=" + syscalls::unlink + ":retval=0:when=6"};
    const run_result r = run_binary(QUELMAR_BIN, {shared().new_database()}, traced);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + with_folder("quelmar: cannot create tagcache_2.tcd.tmp in DIR: File exists\n"
                                          "error opening tagcache_2.tcd for output\n",
                                          work));
    EXPECT_EQ(read_file(outside / "precious"), text("not a tag file"));
    EXPECT_EQ(snapshot_of(work.path()), shared().old_cache);
}

// The installed FUSE FAT driver, as its package names it, for the lines that report it.
std::string fuse_fat_driver()
{
    const run_result r = run_binary("dpkg-query", {"-W", "-f=${Version}", "fusefat"}, {"/"});
    return r.status == 0 && !r.out.empty() ? "fusefat " + r.out : "fusefat";
}

// Four runs in a row on that driver, each over the cache of the one before (Debian 12's
// fusefat replaces a file by a rename, Debian 13's never does): each ends 0 with exactly
// the bytes of a run elsewhere. One driver lost what was written behind a seek and returned
// a wrong read through the descriptor that wrote a file: a run that the read back refuses
// so ends 1, with the old cache and nothing staged left, and the line names the driver;
// no other failure passes.
TEST(CacheReplacement, FuseFatReplacesTheCacheRunAfterRun)
{
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !on_path("fusefat") || !on_path("mkfs.vfat"))
        GTEST_SKIP() << "needs root, /dev/fuse, fusefat and mkfs.vfat (Debian's fusefat and dosfstools)";
    const fat_mount fat;
    if (!fat.mounted)
        GTEST_SKIP() << fat.why_not;
    const std::string driver = fuse_fat_driver();
    for (const int tracks : {2000, 8000, 2000, 8000}) {
        SCOPED_TRACE(std::to_string(tracks) + " tracks on " + driver);
        scratch_dir db, elsewhere;
        const std::string database = realistic_database(db, tracks);
        ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, {elsewhere.path().string()}).status, 0);
        const snapshot before = snapshot_of(fat.mount_point);
        const run_result r = run_binary(QUELMAR_BIN, {database}, {fat.mount_point});
        const snapshot on_fat = snapshot_of(fat.mount_point);
        if (r.status == 0) {
            EXPECT_EQ(on_fat, snapshot_of(elsewhere.path()));
            std::printf("%d tracks on %s: status 0, the seven files exact\n", tracks, driver.c_str());
            continue;
        }
        const bool lost_writes = r.err.find(": the device returned ") != std::string::npos ||
                                 r.err.find(": the device holds ") != std::string::npos;
        EXPECT_TRUE(lost_writes) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(on_fat, before);
        std::printf("%d tracks on %s: a driver that loses writes, refused by the read back:\n%s", tracks,
                    driver.c_str(), r.err.c_str());
    }
}

namespace {
// The staged cache in-process: its hold on the cleanup signals, through the pipeline that
// creates it.
using handler = void (*)(int);

void test_handler(int) {}

// Writes the first `count` of the cache's files, each a bare header, and hands them to `cache`.
void hand_over(tagcache::convert::staged_cache& cache, const std::string& prefix, std::size_t count)
{
    const auto names = tagcache::cache_file_names(prefix.c_str());
    for (std::size_t i = 0; i < count; ++i) {
        tagcache::convert::output_file out(names[i], {tagcache::tag_magic, 0, 0},
                                           tagcache::byte_order::little);
        ASSERT_FALSE(out.finish(cache.written()).has_value()) << names[i];
    }
}

handler sigint_during_run = nullptr, sighup_during_run = nullptr;
// Where note_handlers puts a directory in the way of the index, for a run that fails.
std::filesystem::path block_at;

void note_handlers(const char* line)
{
    if (std::string_view(line) == "Building master index\n") {
        sigint_during_run = handler_of(SIGINT);
        sighup_during_run = handler_of(SIGHUP);
        if (!block_at.empty())
            std::filesystem::create_directory(block_at);
    }
}

}  // namespace

// While the staged files exist, SIGINT, SIGTERM and SIGHUP remove them, except a signal
// that was ignored (nohup); afterwards, whether the run succeeded or failed, the caller's
// handlers are back, and no handler is left pointing at files that are gone.
TEST(StagedCache, TakesTheCleanupSignalsOnlyWhileItLives)
{
    const handler before[] = {test_handler, test_handler, SIG_IGN};
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (std::size_t i = 0; i < 3; ++i)
        std::signal(signals[i], before[i]);
    for (const bool in_the_way : {false, true}) {
        SCOPED_TRACE(in_the_way ? "failed run" : "good run");
        scratch_dir dir;
        block_at = in_the_way ? std::filesystem::path(dir / "tagcache_idx.tcd.tmp") : std::filesystem::path();
        memory_tracks t({{.artist = "A", .ipod_path = ":a"}, {.ipod_path = ":b"}});
        const std::string prefix = dir / "tagcache";
        sigint_during_run = sighup_during_run = nullptr;
        EXPECT_EQ(program::write_tag_cache(t.tracks(), prefix.c_str(), note_handlers).has_value(),
                  in_the_way);
        EXPECT_NE(sigint_during_run, test_handler);
        EXPECT_NE(sigint_during_run, nullptr);
        EXPECT_EQ(sighup_during_run, SIG_IGN);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(handler_of(signals[i]), before[i]) << "signal " << signals[i];
    }
    for (const int s : signals)
        std::signal(s, SIG_DFL);
}

// The cache goes in only through commit(), and commit() reads back every file first: a
// caller that commits before all seven were handed over publishes nothing.
TEST(StagedCache, CommitsNothingUntilAllSevenFilesAreHandedOver)
{
    for (std::size_t count = 0; count <= tagcache::cache_file_count; ++count) {
        SCOPED_TRACE(std::to_string(count) + " files handed over");
        scratch_dir dir;
        const std::string prefix = dir / "tagcache";
        tagcache::convert::staged_cache cache(prefix.c_str(), "quelmar: ", {});
        hand_over(cache, prefix, count);
        const std::string result = printed(cache.commit());
        if (count < tagcache::cache_file_count) {
            EXPECT_EQ(result, "quelmar: internal error: " + cache_files[count] + ".tmp in " +
                                  dir.path().string() + " was not handed over for its check\nerror writing " +
                                  prefix + (count == 6 ? "_idx.tcd" : "_" + std::to_string(count) + ".tcd") +
                                  "\n");
            for (const std::string& name : cache_files)
                EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
        } else {
            EXPECT_EQ(result, "");
            for (const std::string& name : cache_files)
                EXPECT_EQ(read_file(dir / name).size(), tagcache::header_size) << name;
        }
    }
    // Seven handed over, but the title file twice and no path file: the count is not enough.
    scratch_dir dir;
    const std::string prefix = dir / "tagcache";
    tagcache::convert::staged_cache cache(prefix.c_str(), "quelmar: ", {});
    const auto names = tagcache::cache_file_names(prefix.c_str());
    for (const std::size_t i : {0, 1, 2, 3, 3, 5, 6}) {
        tagcache::convert::output_file out(names[i], {tagcache::tag_magic, 0, 0},
                                           tagcache::byte_order::little);
        ASSERT_FALSE(out.finish(cache.written()).has_value()) << names[i];
    }
    EXPECT_EQ(printed(cache.commit()),
              "quelmar: internal error: tagcache_4.tcd.tmp in " + dir.path().string() +
                  " was not handed over for its check\nerror writing " + names[4] + "\n");
    for (const std::string& name : cache_files)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
}

// A run's signal line tells of its own staged files: a staged cache that follows one whose
// cache went in whole says its staged files were removed, not that a cache is in place.
TEST(StagedCacheDeathTest, ASecondStagedCacheAfterACommittedOneTellsOfItsOwnFiles)
{
    // Out here: the child ends by the signal, and the folder goes with the parent's scope.
    scratch_dir dir;
    const std::string prefix = dir / "tagcache";
    EXPECT_EXIT(
        {
            {
                tagcache::convert::staged_cache first(prefix.c_str(), "quelmar: ", {});
                hand_over(first, prefix, tagcache::cache_file_count);
                if (first.commit())
                    std::_Exit(3);
            }
            const tagcache::convert::staged_cache second(prefix.c_str(), "quelmar: ", {});
            std::raise(SIGINT);
            std::_Exit(4);  // not reached: the handler ends the process by the signal
        },
        ::testing::KilledBySignal(SIGINT),
        "^quelmar: stopped by SIGINT: the staged files were removed; the previous cache is unchanged\n$");
}
