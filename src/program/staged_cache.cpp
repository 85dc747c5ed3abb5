// SPDX-License-Identifier: GPL-2.0-or-later
// The directory lock, the check of the seven names, the renames, and the signal handler that
// removes the staged files.

#include "program/staged_cache.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "convert/output_file.h"
#include "format/format.h"
#include "os/paths.h"
#include "os/signal_end.h"

namespace program {

namespace convert = tagcache::convert;

namespace {

namespace os = tagcache::os;

constexpr const auto& cleanup_signals = os::stop_signals;
static_assert(std::size(cleanup_signals) == staged_cache::cleanup_signal_count);

// The staged files of the live staged_cache, for the signal handler: it can only unlink.
const char* volatile staged_paths[tagcache::cache_file_count] = {};

// Where the replacement stands, for the handler's line: the previous cache (or none) still
// whole, no master index at its name, or the new cache in place.
enum cache_state : sig_atomic_t { previous_cache = 0, no_master_index = 1, new_cache = 2 };
volatile sig_atomic_t cache_now = previous_cache;

// What the handler says once the staged files are gone, by signal and cache_state:
// written as it stands.
constexpr std::string_view stopped_lines[][3] = {
    {"quelmar: stopped by SIGINT: the staged files were removed; the previous cache is unchanged\n",
     "quelmar: stopped by SIGINT: the cache is incomplete and holds no master index, so no player reads it; "
     "run quelmar again\n",
     "quelmar: stopped by SIGINT: the new cache was already in place\n"},
    {"quelmar: stopped by SIGTERM: the staged files were removed; the previous cache is unchanged\n",
     "quelmar: stopped by SIGTERM: the cache is incomplete and holds no master index, so no player reads it; "
     "run quelmar again\n",
     "quelmar: stopped by SIGTERM: the new cache was already in place\n"},
    {"quelmar: stopped by SIGHUP: the staged files were removed; the previous cache is unchanged\n",
     "quelmar: stopped by SIGHUP: the cache is incomplete and holds no master index, so no player reads it; "
     "run quelmar again\n",
     "quelmar: stopped by SIGHUP: the new cache was already in place\n"},
};
static_assert(std::size(stopped_lines) == std::size(cleanup_signals));

// The hint above the cause of a failure that left the folder without a master index.
constexpr const char* no_index_hint =
    "the cache is incomplete and holds no master index, so no player reads it; run quelmar again";

// The signal may have interrupted malloc, holding the allocator's lock, and a sanitizer's
// interceptor of unlink or write could take it again: those two go straight to the kernel.
extern "C" void remove_staged_and_resignal(int signal_number)
{
    for (std::size_t i = 0; i < tagcache::cache_file_count; ++i)
        if (const char* path = staged_paths[i])
            syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
        if (cleanup_signals[i] == signal_number)
            os::write_prepared(stopped_lines[i][cache_now]);
    os::end_by_signal(signal_number);
}

// The renames themselves on the device, so that the new names are there when the run ends.
// A file system that cannot sync a directory (EINVAL, ENOTSUP) stores names as it writes
// them; the files' data is already on the device. Returns 0 or the reason it failed.
int sync_directory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int reason = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
    close(fd);
    return reason;
}

// Setting up the run's signals failed: nothing is written without the cleanup in place.
convert::failure signal_failure(const char* step, int signal_number)
{
    return convert::system_failure(std::string(step) + " SIG" + sigabbrev_np(signal_number), errno);
}

}  // namespace

directory_lock::directory_lock(const std::string& dir)
    : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
        if (busy)
            error_ = convert::failure{{},
                                      "another quelmar is writing the tag cache in " +
                                          (dir == "." ? std::string("the current directory") : dir)};
    }
}

directory_lock::~directory_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string set_aside_name(const std::string& index_name)
{
    return index_name + ".old";
}

namespace {

// Nothing at the seven names that a rename cannot replace, and no directory at a staged
// name, which a new file cannot replace. Whatever else stands at a staged name (a file,
// FIFO or link that a killed run left, or any other entry of that name) is ours to remove.
convert::outcome names_in_the_way(const std::array<std::string, tagcache::cache_file_count>& names,
                                  const std::array<std::string, tagcache::cache_file_count>& staged)
{
    for (const std::string& name : names)
        if (const std::string cause = convert::in_the_way(name); !cause.empty())
            return convert::output_failure(name, convert::located(name) + ": " + cause);
    for (std::size_t i = 0; i < tagcache::cache_file_count; ++i) {
        struct stat info {};
        if (lstat(staged[i].c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return convert::output_failure(names[i],
                                           convert::located(staged[i]) + ": a directory stands there");
    }
    const std::string& index = names.back();
    const std::string aside = set_aside_name(index);
    struct stat info {};
    if (lstat(aside.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return convert::output_failure(index, convert::located(aside) + ": a directory stands there");
    return {};
}

std::array<std::string, tagcache::cache_file_count>
staged_names(const std::array<std::string, tagcache::cache_file_count>& names)
{
    std::array<std::string, tagcache::cache_file_count> staged;
    for (std::size_t i = 0; i < tagcache::cache_file_count; ++i)
        staged[i] = convert::staged_name(names[i]);
    return staged;
}

}  // namespace

convert::outcome check_output(const char* prefix)
{
    const std::array<std::string, tagcache::cache_file_count> names = tagcache::cache_file_names(prefix);
    if (convert::outcome bad = names_in_the_way(names, staged_names(names)))
        return bad;
    // A previous master index that a killed run had set aside is ours, like a staged file:
    // its tag files may already be gone.
    unlink(set_aside_name(names.back()).c_str());
    return convert::probe_staged(names[0]);
}

staged_cache::staged_cache(const char* prefix)
    : names_(tagcache::cache_file_names(prefix)), staged_(staged_names(names_)), dir_(os::folder_of(prefix))
{
    assert(!staged_paths[0]);  // one staged_cache at a time
    check_names();
    if (!error_)
        take_cleanup_signals();
}

void staged_cache::check_names()
{
    error_ = names_in_the_way(names_, staged_);
}

void staged_cache::take_cleanup_signals()
{
    for (std::size_t i = 0; i < tagcache::cache_file_count; ++i)
        staged_paths[i] = staged_[i].c_str();
    struct sigaction action {};
    action.sa_handler = remove_staged_and_resignal;
    sigemptyset(&action.sa_mask);
    for (int s : cleanup_signals)
        sigaddset(&action.sa_mask, s);
    signals_taken_ = true;
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
        if (sigaction(cleanup_signals[i], nullptr, &previous_[i]) != 0) {
            error_ = signal_failure("reading the handler of", cleanup_signals[i]);
            return;
        }
        // A signal ignored when we started (nohup, a background job) stays ignored.
        handled_[i] = previous_[i].sa_handler != SIG_IGN || (previous_[i].sa_flags & SA_SIGINFO) != 0;
        if (handled_[i] && sigaction(cleanup_signals[i], &action, nullptr) != 0) {
            handled_[i] = false;
            error_ = signal_failure("setting the handler of", cleanup_signals[i]);
            return;
        }
    }
}

staged_cache::~staged_cache()
{
    if (!committed_)
        remove_staged();
    if (signals_taken_) {
        for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
            if (handled_[i])
                sigaction(cleanup_signals[i], &previous_[i], nullptr);
        for (std::size_t i = 0; i < tagcache::cache_file_count; ++i)
            staged_paths[i] = nullptr;
        cache_now = previous_cache;
    }
}

void staged_cache::remove_staged() const
{
    for (const std::string& path : staged_)
        unlink(path.c_str());
}

namespace {

struct room {
    unsigned long long free_bytes, block_bytes;
};

std::optional<room> room_in(const std::string& dir)
{
    struct statvfs info {};
    // A file system that counts no blocks (the FUSE FAT driver) tells nothing of its room.
    if (statvfs(dir.c_str(), &info) != 0 || info.f_blocks == 0)
        return std::nullopt;
    const unsigned long long block = info.f_frsize ? info.f_frsize : info.f_bsize;
    return room{static_cast<unsigned long long>(info.f_bavail) * block, block ? block : 1};
}

}  // namespace

convert::outcome
staged_cache::check_room(const std::array<std::uint64_t, tagcache::cache_file_count>& sizes) const
{
    const std::optional<room> r = room_in(dir_);
    if (!r)
        return {};
    unsigned long long needed = 0;
    for (const std::uint64_t size : sizes)
        needed += (size + r->block_bytes - 1) / r->block_bytes * r->block_bytes;
    if (needed <= r->free_bytes)
        return {};
    return convert::failure{{convert::space_cause(r->free_bytes, needed)}, "error writing " + names_[0]};
}

convert::failure staged_cache::explain_space(convert::failure failed, std::uint64_t left) const
{
    const int reason = failed.reason;
    if (reason != ENOSPC && reason != EDQUOT && reason != EFBIG && reason != EPERM)
        return failed;
    const std::optional<room> r = room_in(dir_);
    if (!r || r->free_bytes >= left)
        return failed;
    failed.causes = {convert::space_cause(r->free_bytes, left)};
    return failed;
}

convert::outcome staged_cache::commit()
{
    assert(!error_ && !committed_);
    // Held back, not lost: a signal that comes now ends the process once the renames are done.
    sigset_t held, before;
    sigemptyset(&held);
    for (int s : cleanup_signals)
        sigaddset(&held, s);
    if (sigprocmask(SIG_BLOCK, &held, &before) != 0)
        return convert::system_failure("holding back SIGINT, SIGTERM and SIGHUP", errno);
    convert::outcome result = publish();
    if (!committed_)
        remove_staged();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

convert::outcome staged_cache::publish()
{
    // The master index is the only way into the tag files: with the old one out of the way
    // first and the new one in last, each on the device before the next step, the folder
    // holds the old cache, no master index, or the new cache, whatever subset of the
    // renames a power cut lets through.
    const std::size_t index = tagcache::cache_file_count - 1;
    const std::string& index_name = names_[index];
    const std::string aside = set_aside_name(index_name);
    const auto renaming = [&](std::size_t i) {
        return "renaming " + convert::located(staged_[i]) + " to " + os::name_of(names_[i]);
    };
    const auto flushing = [&] { return "flushing " + os::absolute_folder(dir_) + " to the device"; };
    // No master index at its name: the tag files set aside with it are of no use.
    const auto incomplete = [&](convert::failure f) {
        unlink(aside.c_str());
        cache_now = no_master_index;
        f.causes.insert(f.causes.begin(), no_index_hint);
        return f;
    };

    // 1. The old master index set aside (there is none in a new folder).
    bool set_aside = std::rename(index_name.c_str(), aside.c_str()) == 0;
    if (!set_aside && errno != ENOENT)
        return convert::write_failure(
            index_name, "setting " + convert::located(index_name) + " aside as " + os::name_of(aside), errno);
    // Put back when nothing was replaced yet: the old cache is whole again.
    const auto put_back = [&](convert::failure f) {
        if (set_aside && std::rename(aside.c_str(), index_name.c_str()) != 0)
            return incomplete(std::move(f));
        sync_directory(dir_);
        return f;
    };
    if (set_aside)
        if (const int reason = sync_directory(dir_))
            return put_back(convert::write_failure(index_name, flushing(), reason));

    // 2. The six tag files.
    for (std::size_t i = 0; i < index; ++i)
        if (std::rename(staged_[i].c_str(), names_[i].c_str()) != 0) {
            convert::failure f = convert::write_failure(names_[i], renaming(i), errno);
            return i == 0 ? put_back(std::move(f)) : incomplete(std::move(f));
        }
    if (const int reason = sync_directory(dir_))
        return incomplete(convert::write_failure(index_name, flushing(), reason));

    // 3. The new master index.
    if (std::rename(staged_[index].c_str(), index_name.c_str()) != 0)
        return incomplete(convert::write_failure(index_name, renaming(index), errno));
    committed_ = true;
    cache_now = new_cache;
    convert::outcome result;
    if (const int reason = sync_directory(dir_)) {
        result = convert::write_failure(index_name, flushing(), reason);
        result->causes.insert(result->causes.begin(),
                              "the new cache is in place but may not be on the device yet: run sync, or "
                              "quelmar again, before unplugging");
    }
    // 4. What was set aside; a leftover is removed by the next run's check.
    if (set_aside)
        unlink(aside.c_str());
    return result;
}

}  // namespace program
