// SPDX-License-Identifier: GPL-2.0-or-later
// The staged cache: the built quelmar replacing an existing cache of another library (a
// run that completes leaves the new cache whole, any failure or interruption leaves the old
// one whole, and nothing else stays behind), the directory lock, and in-process the hold on
// the cleanup signals. Faults are made for real: strace stops the run at a chosen
// system call, a file-size limit cuts a write, a directory or FIFO stands at a name.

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

#include "convert/output_file.h"
#include "convert/staged_cache.h"
#include "expected_output.h"
#include "libraries.h"
#include "program/pipeline.h"
#include "run_binary.h"
#include "scratch.h"
#include "syscalls.h"
#include "tmpfs.h"

namespace {

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

// Another library, whose cache differs from three_tracks' in every one of the seven files.
const std::vector<track_spec> old_tracks = {
    {.title = "Old", .artist = "Q", .album = "R", .genre = "S", .composer = "T", .ipod_path = ":O:1.mp3"},
    {.title = "Older", .artist = "U", .album = "V", .genre = "W", .composer = "Z", .ipod_path = ":O:2.mp3"},
    {.title = "Oldest", .ipod_path = ":O:3.mp3", .year = 1970},
    {.title = "Fourth", .ipod_path = ":O:4.mp3"}};

// What a folder holds: each entry's name with "file " and its bytes, "directory", "fifo"
// or "link to TARGET".
using snapshot = std::map<std::string, std::string>;

snapshot snapshot_of(const fs::path& dir)
{
    snapshot s;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const fs::file_status status = e.symlink_status();
        if (fs::is_symlink(status)) {
            s[name] = "link to " + fs::read_symlink(e.path()).string();
        } else if (fs::is_directory(status)) {
            s[name] = "directory";
        } else if (fs::is_fifo(status)) {
            s[name] = "fifo";
        } else {
            const bytes content = read_file(e.path().string());
            s[name] = "file " + std::string(content.begin(), content.end());
        }
    }
    return s;
}

// The two libraries and their caches, written once for all the tests here.
struct libraries {
    scratch_dir new_db, old_db, empty_db;
    snapshot new_cache, old_cache, empty_cache;

    libraries()
    {
        scratch_dir new_work, old_work, empty_work;
        if (!write_itunesdb(new_db / "iTunesDB", three_tracks) ||
            !write_itunesdb(old_db / "iTunesDB", old_tracks) || !write_itunesdb(empty_db / "iTunesDB", {}))
            throw std::runtime_error("writing the test libraries failed");
        if (run_binary(QUELMAR_BIN, {new_db / "iTunesDB"}, {new_work.path().string()}).status != 0 ||
            run_binary(QUELMAR_BIN, {old_db / "iTunesDB"}, {old_work.path().string()}).status != 0 ||
            run_binary(QUELMAR_BIN, {empty_db / "iTunesDB"}, {empty_work.path().string()}).status != 0)
            throw std::runtime_error("converting the test libraries failed");
        new_cache = snapshot_of(new_work.path());
        old_cache = snapshot_of(old_work.path());
        empty_cache = snapshot_of(empty_work.path());
        for (const std::string& name : cache_files)
            if (new_cache.at(name) == old_cache.at(name))
                throw std::runtime_error("the two caches share " + name);
    }
    std::string new_database() const { return new_db / "iTunesDB"; }
};

const libraries& shared()
{
    static const libraries l;
    return l;
}

// A work folder holding the old cache.
void put_old_cache(const scratch_dir& work)
{
    for (const auto& [name, content] : shared().old_cache)
        write_file(work / name, bytes(content.begin() + 5, content.end()));  // past "file "
}

snapshot without_staged(snapshot s)
{
    std::erase_if(s, [](const auto& entry) { return entry.first.ends_with(".tmp"); });
    return s;
}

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

// `text` with DIR standing for the folder as the program names it (absolute, links resolved).
std::string with_folder(std::string text, const scratch_dir& work)
{
    const std::string dir = fs::canonical(work.path()).string();
    for (std::size_t at = 0; (at = text.find("DIR", at)) != std::string::npos; at += dir.size())
        text.replace(at, 3, dir);
    return text;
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

// The run on a driver whose rename never replaces a file (the preloaded device). Through
// strace's -E where strace runs it: a preload in strace's own environment is strace's too,
// and another architecture's library cannot be (under qemu-user).
void on_a_driver_that_does_not_replace(run_options& options)
{
    const std::vector<std::string> device = {std::string("LD_PRELOAD=") + LYING_DEVICE,
                                             "LYING_DEVICE_MODE=no-replace"};
    if (options.wrapper.empty()) {
        options.env = device;
        return;
    }
    for (const std::string& setting : device)
        options.wrapper.insert(options.wrapper.begin() + 1, {"-E", setting});
}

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

// What an unplug right after the run finds depends on the order of the calls: each staged
// file's writeback started as it is finished; once all seven are, every file's data on the
// device, then its cached pages dropped and the whole file read back from the device,
// before the first rename publishes it; the directory after each step of the renames; one
// flush each.
TEST(CacheReplacement, DataReachesTheDeviceAndIsReadBackBeforeTheNamesAndTheNamesBeforeTheEnd)
{
    scratch_dir work, captures;
    put_old_cache(work);
    run_options traced{work.path().string()};
    const std::string trace = captures / "trace";
    traced.wrapper = {"strace",
                      "-y",
                      "-o",
                      trace,
                      "-e",
                      "trace=fdatasync,fsync,pread64," + syscalls::rename + "," + syscalls::fadvise + "," +
                          syscalls::sync_file_range};
    ASSERT_EQ(run_binary(QUELMAR_BIN, {shared().new_database()}, traced).status, 0);

    // One line per call: what it did and the file it did it to, as strace -y names it; the
    // reads of one file in a row as one line with the bytes they returned.
    std::vector<std::string> calls;
    std::string reading;
    long read_bytes = 0;
    const auto end_reading = [&] {
        if (!reading.empty())
            calls.push_back("read back " + reading + " " + std::to_string(read_bytes));
        reading.clear();
        read_bytes = 0;
    };
    const bytes log = read_file(trace);
    std::istringstream lines(std::string(log.begin(), log.end()));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first_quote = line.find('"');
        const std::size_t fd_path = line.find('<'), fd_end = line.find('>');
        const std::string call = syscalls::plain_call(line);
        const std::string file =
            fd_end == std::string::npos
                ? ""
                : fs::path(line.substr(fd_path + 1, fd_end - fd_path - 1)).filename().string();
        if (call == "pread64" && file.ends_with(".tmp")) {
            if (file != reading)
                end_reading();
            reading = file;
            read_bytes += std::stol(line.substr(line.rfind(" = ") + 3));
            continue;
        }
        end_reading();
        if (call == "fdatasync" || call == "fsync" || call == "sync_file_range") {
            ASSERT_NE(fd_end, std::string::npos) << line;
            calls.push_back(call + " " + file);
        } else if (call == "fadvise64") {
            // The whole file (offset 0, length 0): armhf's call takes the advice first.
            const bool drops = line.find(", 0, 0, POSIX_FADV_DONTNEED)") != std::string::npos ||
                               line.find(", POSIX_FADV_DONTNEED, 0, 0)") != std::string::npos;
            calls.push_back("fadvise64 " + file + (drops ? " drops every page" : " " + line));
        } else if (call == "rename") {
            calls.push_back("rename " +
                            line.substr(first_quote + 1, line.find('"', first_quote + 1) - first_quote - 1));
        }
    }
    end_reading();
    std::vector<std::string> expected;
    for (const std::string& name : cache_files)
        expected.push_back("sync_file_range " + name + ".tmp");
    for (const std::string& name : cache_files) {
        expected.push_back("fdatasync " + name + ".tmp");
        expected.push_back("fadvise64 " + name + ".tmp drops every page");
        const std::size_t size = shared().new_cache.at(name).size() - 5;  // past "file "
        expected.push_back("read back " + name + ".tmp " + std::to_string(size));
    }
    // The old master index aside, the six tag files, the new master index: each step's
    // names on the device before the next.
    const std::string folder = "fsync " + work.path().filename().string();
    expected.push_back("rename tagcache_idx.tcd");
    expected.push_back(folder);
    for (std::size_t i = 0; i + 1 < cache_files.size(); ++i)
        expected.push_back("rename " + cache_files[i] + ".tmp");
    expected.push_back(folder);
    expected.push_back("rename tagcache_idx.tcd.tmp");
    expected.push_back(folder);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(snapshot_of(work.path()), shared().new_cache);
}

namespace {

// A directory operation of a traced run, on names in the work folder.
struct dir_op {
    enum { create, unlink, rename } kind;
    std::string name, to;
    int inode = 0;  // the file it acts on
};

// What a power cut can leave at the seven names, from the folder operations of one run:
// the entries as of the last flush of the folder, with any subset of the operations since
// then applied in order (the weakest model: nothing orders a folder's updates before its
// flush), and a file's data counted only once its own flush has returned. Returns each
// distinct state's verdict: "old", "new", "no master index" or "MIXED: ...".
std::map<std::string, std::string> crash_states(const std::string& trace, const std::string& work)
{
    // Inode 1..7: the old cache's files, their data on the device; then each file created.
    std::map<std::string, int> durable;
    std::vector<std::string> label = {""};
    std::vector<bool> synced = {false};
    std::map<std::string, int> now;  // what the run itself saw, to find a flushed file's inode
    for (const std::string& name : cache_files) {
        durable[name] = now[name] = static_cast<int>(label.size());
        label.push_back("old " + name);
        synced.push_back(true);
    }
    std::vector<dir_op> pending;
    std::map<std::string, std::string> verdicts;

    const auto judge = [&](const std::map<std::string, int>& state) {
        std::string key, kinds;
        for (const std::string& name : cache_files) {
            const auto at = state.find(name);
            std::string what = "absent";
            if (at != state.end())
                what = !synced[at->second] ? "unflushed" : label[at->second];
            key += name + "=" + what + ";";
            kinds += what.starts_with("old ") ? 'o' : what.starts_with("new ") ? 'n' : 'x';
        }
        if (state.find("tagcache_idx.tcd") == state.end())
            verdicts[key] = "no master index";
        else if (kinds == std::string(cache_files.size(), 'o'))
            verdicts[key] = "old";
        else if (kinds == std::string(cache_files.size(), 'n'))
            verdicts[key] = "new";
        else
            verdicts[key] = "MIXED: " + key;
    };
    // Each operation acts on the file it acted on in the run: a rename puts that file at
    // its new name even where its creation did not reach the device.
    const auto apply = [](const dir_op& op, std::map<std::string, int>& state) {
        const auto at = state.find(op.name);
        const bool that_file = at != state.end() && at->second == op.inode;
        if (op.kind == dir_op::create) {
            state[op.name] = op.inode;
        } else if (op.kind == dir_op::unlink) {
            if (that_file)
                state.erase(at);
        } else {
            if (that_file)
                state.erase(at);
            state[op.to] = op.inode;
        }
    };
    // Far more than a run makes between two flushes of the folder: a walk over 2^n states
    // stays short, and a run that makes more is a finding of its own.
    constexpr std::size_t most_pending = 16;
    const auto every_subset = [&] {
        if (pending.size() > most_pending) {
            verdicts["unbounded"] = "UNBOUNDED: " + std::to_string(pending.size()) +
                                    " operations between two flushes of the folder";
            return;
        }
        for (std::uint64_t subset = 0; subset < (1ull << pending.size()); ++subset) {
            std::map<std::string, int> state = durable;
            for (std::size_t i = 0; i < pending.size(); ++i)
                if (subset >> i & 1)
                    apply(pending[i], state);
            judge(state);
        }
    };

    const auto quoted = [](const std::string& line, std::size_t nth) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= nth; ++i)
            at = line.find('"', i == 0 ? 0 : line.find('"', at + 1) + 1);
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    };
    std::istringstream lines(trace);
    every_subset();
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos || line.compare(result + 3, 2, "-1") == 0)
            continue;  // failed: changed nothing
        const std::string call = syscalls::plain_call(line);
        const std::size_t fd_open = line.find('<'), fd_close = line.find('>');
        const std::string fd_path =
            fd_open == std::string::npos ? "" : line.substr(fd_open + 1, fd_close - fd_open - 1);
        if (call == "fsync" && fd_path == work) {
            for (const dir_op& op : pending)
                apply(op, durable);
            pending.clear();
            continue;
        }
        if ((call == "fdatasync" || call == "fsync") && fd_path.starts_with(work + "/")) {
            synced[now.at(fd_path.substr(work.size() + 1))] = true;
            every_subset();
            continue;
        }
        dir_op op;
        // The folder's own entries only: strace -y shows the current folder beside an
        // absolute path too, and the run creates files elsewhere (a lock, a copy).
        if (call == "openat" && line.find("O_CREAT") != std::string::npos &&
            line.find("AT_FDCWD<" + work + ">") != std::string::npos &&
            quoted(line, 0).find('/') == std::string::npos) {
            op = {dir_op::create, quoted(line, 0), "", static_cast<int>(label.size())};
            const std::string staged = op.name;
            label.push_back("new " + staged.substr(0, staged.size() - 4));  // past ".tmp"
            synced.push_back(false);
        } else if (call == "unlink" && now.count(quoted(line, 0))) {
            op = {dir_op::unlink, quoted(line, 0), "", now.at(quoted(line, 0))};
        } else if (call == "rename" && now.count(quoted(line, 0))) {
            op = {dir_op::rename, quoted(line, 0), quoted(line, 1), now.at(quoted(line, 0))};
        } else {
            continue;
        }
        apply(op, now);
        pending.push_back(op);
        every_subset();
    }
    return verdicts;
}

}  // namespace

// A power cut at any moment of a run that replaces a cache, in the weakest model: every
// state it can leave holds the old cache, the new one, or no master index, never a master
// index beside tag files of the other cache. On a driver whose rename never replaces a file
// too, where each old file is removed before its rename is made again.
class CrashStates : public ::testing::TestWithParam<bool> {};

TEST_P(CrashStates, EveryStateAPowerCutCanLeaveIsOldNewOrWithoutAnIndex)
{
    scratch_dir work, captures;
    put_old_cache(work);
    const std::string trace = captures / "trace";
    run_options traced{work.path().string()};
    traced.wrapper = {"strace", "-y",
                      "-o",     trace,
                      "-e",     "trace=openat,fsync,fdatasync," + syscalls::rename + "," + syscalls::unlink};
    if (GetParam())
        on_a_driver_that_does_not_replace(traced);
    ASSERT_EQ(run_binary(QUELMAR_BIN, {shared().new_database()}, traced).status, 0);
    const bytes log = read_file(trace);
    const std::map<std::string, std::string> states =
        crash_states(std::string(log.begin(), log.end()), fs::canonical(work.path()).string());
    std::map<std::string, int> counts;
    for (const auto& [state, verdict] : states) {
        const bool sound = verdict == "old" || verdict == "new" || verdict == "no master index";
        EXPECT_TRUE(sound) << verdict;
        ++counts[sound ? verdict : "other"];
    }
    std::printf(
        "%zu distinct states at the seven names: %d old, %d new, %d without a master index, %d other\n",
        states.size(), counts["old"], counts["new"], counts["no master index"], counts["other"]);
    EXPECT_EQ(counts["old"], 1);
    EXPECT_EQ(counts["new"], 1);
    EXPECT_GT(counts["no master index"], 0);
}

INSTANTIATE_TEST_SUITE_P(Renames, CrashStates, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "ThatDoNotReplace" : "ThatReplace"; });

// Another run holds the directory (the test takes its lock, as a run does, on the folder
// itself) and has its staged files there: a run that starts then fails at once, before the
// load, and leaves everything as it is; once the lock is given up, a run goes in.
TEST(DirectoryLock, TwoRunsAtOnceNeverMix)
{
    scratch_dir work;
    put_old_cache(work);
    write_file(work / "tagcache_0.tcd.tmp", text("the other run's"));
    const snapshot before = snapshot_of(work.path());
    const int held = open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const run_result second = run_binary(QUELMAR_BIN, {shared().new_database()}, {work.path().string()});
    // The lock comes before the database is looked at: a missing one gets the busy line too.
    const run_result third = run_binary(QUELMAR_BIN, {work / "no-such-database"}, {work.path().string()});
    const snapshot during = snapshot_of(work.path());
    close(held);
    const run_result after = run_binary(QUELMAR_BIN, {shared().new_database()}, {work.path().string()});

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");  // the lock comes before the load
    EXPECT_EQ(second.err, banner + "another quelmar is writing the tag cache in the current directory\n");
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, second.err);
    EXPECT_EQ(during, before);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(snapshot_of(work.path()), shared().new_cache);
}

namespace {
// 2,000 tracks with 300-byte titles: a title file of 616,012 bytes, which goes out in
// three writes. Entries are 308 bytes, and the buffer of 262,144 holds the header and 851
// entries, then 851, then the last 298: blocks 0-262119, 262120-524227, 524228-616011.
const std::string& three_write_database()
{
    static const struct database {
        scratch_dir dir;
        database()
        {
            std::vector<track_spec> tracks;
            for (int i = 0; i < 2000; ++i) {
                char number[8];
                std::snprintf(number, sizeof number, "%05d", i);
                tracks.push_back({.title = number + std::string(295, 't'),
                                  .artist = "A",
                                  .ipod_path = ":M:" + std::string(number) + ".mp3"});
            }
            if (!write_itunesdb(dir / "iTunesDB", tracks))
                throw std::runtime_error("writing the three-write library failed");
        }
    } db;
    static const std::string path = db.dir / "iTunesDB";
    return path;
}

struct lie_case {
    const char* name;
    bool three_writes;  // the 2,000-track library; else three_tracks
    const char* file;   // the file whose writes the device lies about
    const char* mode;   // "flip" the byte at `at`, or "drop" write call `at`
    long at;
    const char* cause;  // after "NAME.tmp in DIR: "
};
class LyingDevice : public ::testing::TestWithParam<lie_case> {};

}  // namespace

// Every write reports success; the read back finds what the device really holds, names
// the first block that differs, and the old cache stays as it was.
TEST_P(LyingDevice, IsCaughtBeforeAnyNameChanges)
{
    const lie_case& c = GetParam();
    scratch_dir work;
    put_old_cache(work);
    run_options lying{work.path().string()};
    lying.env = {std::string("LD_PRELOAD=") + LYING_DEVICE,
                 std::string("LYING_DEVICE_FILE=") + c.file + ".tmp",
                 std::string("LYING_DEVICE_MODE=") + c.mode, "LYING_DEVICE_AT=" + std::to_string(c.at)};
    const std::string database = c.three_writes ? three_write_database() : shared().new_database();
    const run_result r = run_binary(QUELMAR_BIN, {database}, lying);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, banner + with_folder(std::string("quelmar: ") + c.file + ".tmp in DIR: " + c.cause +
                                              "\nerror writing " + c.file + "\n",
                                          work));
    // Every file is read back once all seven are written.
    EXPECT_EQ(r.out, progress_up_to(progress_lines.size()));
    EXPECT_EQ(snapshot_of(work.path()), shared().old_cache);
}

INSTANTIATE_TEST_SUITE_P(
    Lies, LyingDevice,
    ::testing::Values(lie_case{"ByteInAHeader", false, "tagcache_0.tcd", "flip", 5,
                               "the device returned other bytes than were written (bytes 0-35)"},
                      lie_case{"ByteDeepInABody", true, "tagcache_3.tcd", "flip", 400000,
                               "the device returned other bytes than were written (bytes 262120-524227)"},
                      lie_case{"FirstWriteDropped", true, "tagcache_3.tcd", "drop", 0,
                               "the device returned other bytes than were written (bytes 0-262119)"},
                      lie_case{"MiddleWriteDropped", true, "tagcache_3.tcd", "drop", 1,
                               "the device returned other bytes than were written (bytes 262120-524227)"},
                      lie_case{"LastWriteDropped", true, "tagcache_3.tcd", "drop", 2,
                               "the device holds 524228 bytes, 616012 were written"},
                      // Entry 1's composer offset, in the index's one write of 184 bytes.
                      lie_case{"ByteInTheIndex", false, "tagcache_idx.tcd", "flip", 16 + 56 + 20,
                               "the device returned other bytes than were written (bytes 0-183)"},
                      lie_case{"OnlyWriteOfTheIndexDropped", false, "tagcache_idx.tcd", "drop", 0,
                               "the device holds 0 bytes, 184 were written"}),
    [](const auto& i) { return std::string(i.param.name); });

// The read back reads on where a read was cut short (a driver may return fewer bytes) or
// interrupted: each run ends 0 with the new cache.
TEST(ReadBack, GoesOnAfterAShortOrInterruptedRead)
{
    run_options cut{""}, interrupted{""};
    cut.env = {std::string("LD_PRELOAD=") + LYING_DEVICE, "LYING_DEVICE_FILE=tagcache_3.tcd.tmp",
               "LYING_DEVICE_MODE=short-reads", "LYING_DEVICE_AT=1000"};
    interrupted.wrapper = {"strace",
                           "-o",
                           "/dev/null",
                           "-P",
                           "",
                           "-e",
                           "trace=pread64",
                           "-e",
                           "inject=pread64:error=EINTR:when=1"};
    for (run_options* options : {&cut, &interrupted}) {
        SCOPED_TRACE(options == &cut ? "reads of 1,000 bytes" : "an interrupted read");
        scratch_dir work, elsewhere;
        ASSERT_EQ(run_binary(QUELMAR_BIN, {three_write_database()}, {elsewhere.path().string()}).status, 0);
        options->cwd = work.path().string();
        if (!options->wrapper.empty())
            options->wrapper[4] = fs::canonical(work.path()).string() + "/tagcache_3.tcd.tmp";
        const run_result r = run_binary(QUELMAR_BIN, {three_write_database()}, *options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(snapshot_of(work.path()) == snapshot_of(elsewhere.path()));  // 600 KB: not printed
    }
}

namespace {
// A library shaped like a real one: artists, albums, genres and composers shared by many
// tracks, paths in the iPod's folders in no order.
std::string realistic_database(const scratch_dir& dir, int tracks)
{
    std::vector<track_spec> rows;
    unsigned state = 12345;
    for (int i = 0; i < tracks; ++i) {
        state = state * 1103515245u + 12345u;
        char path[64];
        std::snprintf(path, sizeof path, ":iPod_Control:Music:F%02u:%08X.mp3", state % 50, state);
        rows.push_back({.title = "Title " + std::to_string(i),
                        .artist = "Artist " + std::to_string(i / 10),
                        .album = "Album " + std::to_string(i / 8),
                        .genre = "Genre " + std::to_string(i % 30),
                        .composer = i % 3 == 0
                                        ? std::optional<std::string>("Composer " + std::to_string(i / 30))
                                        : std::nullopt,
                        .ipod_path = path,
                        .year = 1960 + i % 60,
                        .track_nr = i % 20 + 1,
                        .bitrate = 256,
                        .tracklen = 200000 + i,
                        .rating = static_cast<std::uint32_t>(i % 6 * 20),
                        .playcount = static_cast<std::uint32_t>(i % 7)});
    }
    if (!write_itunesdb(dir / "iTunesDB", rows))
        throw std::runtime_error("writing a realistic library failed");
    return dir / "iTunesDB";
}

bool on_path(const std::string& program)
{
    return run_binary("sh", {"-c", "command -v " + program}, {"/"}).status == 0;
}

// A FAT image mounted with the FUSE FAT driver, unmounted when it goes: FAT32 of 64 MiB,
// or what mkfs.vfat makes of a smaller size.
struct fat_mount {
    scratch_dir dir;
    std::string mount_point = dir / "mnt", why_not;
    bool mounted = false;
    explicit fat_mount(std::uintmax_t size = 64 << 20)
    {
        fs::create_directory(mount_point);
        const std::string image = dir / "fat.img";
        write_file(image, {});
        fs::resize_file(image, size);
        std::vector<std::string> mkfs = {image};
        if (size >= (64u << 20))
            mkfs.insert(mkfs.begin(), {"-F", "32"});
        const run_result made = run_binary("mkfs.vfat", mkfs, {"/"});
        if (made.status != 0) {
            why_not = "mkfs.vfat failed: " + made.err;
            return;
        }
        const run_result mount = run_binary("fusefat", {"-o", "rw+", image, mount_point}, {"/"});
        mounted = mount.status == 0 && fs::exists(mount_point) &&
                  run_binary("mountpoint", {"-q", mount_point}, {"/"}).status == 0;
        if (!mounted)
            why_not = "fusefat could not mount the image: " + mount.err;
    }
    // FUSE 2 unmounts with fusermount, FUSE 3 (Debian 13 on) with fusermount3 alone; as
    // root, umount does either. An image left mounted fails the test that made it.
    ~fat_mount()
    {
        if (!mounted)
            return;
        for (const char* unmount : {"fusermount", "fusermount3"})
            if (on_path(unmount) && run_binary(unmount, {"-u", mount_point}, {"/"}).status == 0)
                return;
        if (!on_path("umount")) {
            ADD_FAILURE() << "the FAT image stays mounted at " << mount_point
                          << ": neither fusermount, fusermount3 nor umount is here (Debian's fuse3 or mount)";
            return;
        }
        const run_result r = run_binary("umount", {mount_point}, {"/"});
        if (r.status != 0)
            ADD_FAILURE() << "the FAT image stays mounted at " << mount_point << ": " << r.err;
    }
};

}  // namespace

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

// Sizes in KiB as the space line gives them.
std::string kib(std::uintmax_t size)
{
    return std::to_string((size + 1023) / 1024);
}

}  // namespace

// A cache that cannot fit ends before its first byte, with the space in the line; a write
// that runs out of room anyway (the check could not be made) says the same.
TEST(Space, ACacheThatDoesNotFitSaysSoBeforeWritingAndAfter)
{
    const small_tmpfs tmpfs("size=" + std::to_string(64 << 10));
    if (!tmpfs.mounted)
        GTEST_SKIP() << tmpfs.why_not;
    scratch_dir db, elsewhere;
    const std::string database = realistic_database(db, 2000);
    ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, {elsewhere.path().string()}).status, 0);
    std::uintmax_t needed = 0;  // each file in whole 4 KiB pages, as tmpfs stores them
    for (const std::string& name : cache_files)
        needed += (fs::file_size(elsewhere / name) + 4095) / 4096 * 4096;
    ASSERT_GT(needed, 64u << 10);

    const run_result before = run_binary(QUELMAR_BIN, {database}, {tmpfs.dir.path().string()});
    EXPECT_EQ(before.status, 1);
    EXPECT_EQ(before.out, "Loading iTunesDB\n");
    EXPECT_EQ(before.err, banner + "quelmar: the device has 64 KiB free; the new cache needs " + kib(needed) +
                              " KiB\nerror writing tagcache_0.tcd\n");
    EXPECT_TRUE(tmpfs.dir.entries().empty());

    // The first statfs of the folder (".", as quelmar names it; libselinux asks of its own
    // folders first) is the check before writing: without it, the writes fill the device,
    // and the failed write is explained by a second look at the room.
    run_options blind{tmpfs.dir.path().string()};
    blind.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "quiet=path-resolution",
                     "-P",
                     ".",
                     "-e",
                     "trace=" + syscalls::statfs,
                     "-e",
                     "inject=" + syscalls::statfs + ":error=EIO:when=1"};
    const run_result during = run_binary(QUELMAR_BIN, {database}, blind);
    EXPECT_EQ(during.status, 1);
    EXPECT_NE(during.out, before.out) << "the check before writing was not blinded";
    EXPECT_TRUE(during.err.starts_with(banner + "quelmar: the device has ")) << during.err;
    EXPECT_NE(during.err.find(" KiB free; the new cache needs "), std::string::npos) << during.err;
    EXPECT_NE(during.err.find(" KiB\nerror writing tagcache_"), std::string::npos) << during.err;
    EXPECT_TRUE(tmpfs.dir.entries().empty());
}

// The room before writing, from what statvfs says: each file in whole blocks, against the
// blocks this user may fill (not root's reserve), an exact fit taken.
TEST(Space, TheRoomIsWholeBlocksAgainstTheBlocksFreeToThisUser)
{
    using sizes = std::array<std::uint64_t, tagcache::cache_file_count>;
    const auto info = [](unsigned long frsize, unsigned long bsize, fsblkcnt_t blocks, fsblkcnt_t bfree,
                         fsblkcnt_t bavail) {
        struct statvfs v = {};
        v.f_frsize = frsize;
        v.f_bsize = bsize;
        v.f_blocks = blocks;
        v.f_bfree = bfree;
        v.f_bavail = bavail;
        return v;
    };
    const sizes whole_blocks = {4096, 8192, 4096, 4096, 4096, 4096, 12288};   // 10 blocks
    const sizes one_byte_more = {4096, 8192, 4096, 4096, 4097, 4096, 12288};  // 11 blocks
    const struct {
        const char* name;
        struct statvfs info;
        sizes files;
        std::string cause;
    } rows[] = {
        {"files that fill their blocks, an exact fit", info(4096, 4096, 100, 10, 10), whole_blocks, ""},
        {"a byte past a block takes another", info(4096, 4096, 100, 10, 10), one_byte_more,
         "the device has 40 KiB free; the new cache needs 44 KiB"},
        {"root's reserve is not free to this user", info(4096, 4096, 100, 50, 9), whole_blocks,
         "the device has 36 KiB free; the new cache needs 40 KiB"},
        {"no fragment size: the block size", info(0, 1024, 100, 40, 40), whole_blocks, ""},
        {"blocks of 1 KiB", info(1024, 4096, 100, 39, 39), whole_blocks,
         "the device has 39 KiB free; the new cache needs 40 KiB"},
        {"empty files take no block", info(4096, 4096, 100, 0, 0), sizes{}, ""},
        {"no blocks counted: nothing refused", info(4096, 4096, 0, 0, 0), whole_blocks, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tagcache::convert::no_room_cause(tagcache::convert::room_of(row.info), row.files),
                  row.cause)
            << row.name;
}

// A small FAT image under the FUSE FAT driver, which reports a full device as EPERM: the
// check before writing names the room. (On FAT32 that driver counts no blocks in statvfs,
// and neither check can tell its room.)
TEST(Space, AFullFuseFatDeviceIsNamedAsFull)
{
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !on_path("fusefat") || !on_path("mkfs.vfat"))
        GTEST_SKIP() << "needs root, /dev/fuse, fusefat and mkfs.vfat (Debian's fusefat and dosfstools)";
    const fat_mount fat(256 << 10);
    if (!fat.mounted)
        GTEST_SKIP() << fat.why_not;
    scratch_dir db;
    const run_result r = run_binary(QUELMAR_BIN, {realistic_database(db, 8000)}, {fat.mount_point});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(banner + "quelmar: the device has ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" KiB\nerror writing tagcache_0.tcd\n")) << r.err;
    EXPECT_TRUE(snapshot_of(fat.mount_point).empty());
}

// A driver that counts no blocks tells nothing of its room, and may report a full device
// as EPERM (the FUSE FAT driver does, here imitated by the lying device): the room is not
// checked before writing, and the failed write says the device may be full.
TEST(Space, AFullDeviceThatCountsNoBlocksIsNamedAsMaybeFull)
{
    scratch_dir work;
    run_options full{work.path().string()};
    full.env = {std::string("LD_PRELOAD=") + LYING_DEVICE, "LYING_DEVICE_FILE=tagcache_0.tcd.tmp",
                "LYING_DEVICE_MODE=full"};
    const run_result r = run_binary(QUELMAR_BIN, {shared().new_database()}, full);
    const std::size_t left = shared().new_cache.at("tagcache_0.tcd").size() - 5;  // past "file "
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              banner + with_folder("quelmar: the device may be full: its file system tells no free space, "
                                   "so it was not checked before writing (" +
                                       std::to_string((left + 1023) / 1024) +
                                       " KiB were still to be written); free space on it and run again\n"
                                       "quelmar: writing tagcache_0.tcd.tmp in DIR: Operation not "
                                       "permitted\nerror writing tagcache_0.tcd\n",
                                   work));
    EXPECT_TRUE(work.entries().empty());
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
