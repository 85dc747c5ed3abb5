// SPDX-License-Identifier: GPL-2.0-or-later
// The directory lock, the check of the seven names, the renames, and the signal handler that
// removes the staged files.

#include "driver/staged_cache.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tagcache/format.h"
#include "tagcache/output_file.h"

namespace driver {

namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::size(cleanup_signals) == staged_cache::cleanup_signal_count);

// The staged files of the live staged_cache, for the signal handler: it can only unlink.
const char* volatile staged_paths[cache_file_count] = {};

extern "C" void remove_staged_and_resignal(int signal_number)
{
    for (std::size_t i = 0; i < cache_file_count; ++i)
        if (const char* path = staged_paths[i])
            unlink(path);
    // The shell convention: end by the signal itself, so the caller sees what stopped us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

std::string lock_directory_of(const char* prefix)
{
    const std::filesystem::path dir = std::filesystem::path(prefix).parent_path();
    return dir.empty() ? "." : dir.string();
}

// Absent, a regular file or a symlink: a rename can put the new file there.
bool replaceable(const std::string& name)
{
    struct stat info {};
    if (lstat(name.c_str(), &info) != 0)
        return errno == ENOENT;
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// The renames themselves on the device, so that the new names are there when the run ends.
// A file system that cannot sync a directory (EINVAL, ENOTSUP) stores names as it writes
// them; the files' data is already on the device.
bool sync_directory(int open_fd, const std::string& dir)
{
    const int fd = open_fd >= 0 ? open_fd : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
    if (fd != open_fd)
        close(fd);
    return synced;
}

}  // namespace

staged_cache::staged_cache(const char* prefix)
    : names_(tagcache::cache_file_names(prefix)), dir_(lock_directory_of(prefix))
{
    assert(!staged_paths[0]);  // one staged_cache at a time
    for (std::size_t i = 0; i < cache_file_count; ++i)
        staged_[i] = tagcache::staged_name(names_[i]);

    // A lock on the directory leaves no file behind. It is released when the process
    // ends, however it ends, so a killed run never blocks the next one.
    lock_fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(lock_fd_);
        lock_fd_ = -1;
        if (busy) {
            std::fprintf(stderr, "another quelmar is writing the tag cache in %s\n",
                         dir_ == "." ? "the current directory" : dir_.c_str());
            return;
        }
    }
    owner_ = true;  // from here on, whatever stands at the staged names is this run's to remove

    for (const std::string& name : names_)
        if (!replaceable(name)) {
            std::fprintf(stderr, "error opening %s for output\n", name.c_str());
            return;
        }

    for (std::size_t i = 0; i < cache_file_count; ++i)
        staged_paths[i] = staged_[i].c_str();
    struct sigaction action {};
    action.sa_handler = remove_staged_and_resignal;
    sigemptyset(&action.sa_mask);
    for (int s : cleanup_signals)
        sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < std::size(cleanup_signals); ++i) {
        sigaction(cleanup_signals[i], nullptr, &previous_[i]);
        // A signal ignored when we started (nohup, a background job) stays ignored.
        handled_[i] = previous_[i].sa_handler != SIG_IGN || (previous_[i].sa_flags & SA_SIGINFO) != 0;
        if (handled_[i])
            sigaction(cleanup_signals[i], &action, nullptr);
    }
    ready_ = true;
}

staged_cache::~staged_cache()
{
    if (owner_ && !committed_)
        remove_staged();
    if (ready_) {
        for (std::size_t i = 0; i < std::size(cleanup_signals); ++i)
            if (handled_[i])
                sigaction(cleanup_signals[i], &previous_[i], nullptr);
        for (std::size_t i = 0; i < cache_file_count; ++i)
            staged_paths[i] = nullptr;
    }
    if (lock_fd_ >= 0)
        close(lock_fd_);
}

void staged_cache::remove_staged() const
{
    for (const std::string& path : staged_)
        unlink(path.c_str());
}

bool staged_cache::commit()
{
    assert(ready_ && !committed_);
    // Held back, not lost: a signal that comes now ends the process once the cache is in place.
    sigset_t held, before;
    sigemptyset(&held);
    for (int s : cleanup_signals)
        sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &before);
    bool renamed = true;
    for (std::size_t i = 0; i < cache_file_count && renamed; ++i)
        if (std::rename(staged_[i].c_str(), names_[i].c_str()) != 0)
            renamed = tagcache::write_failed(names_[i]);
    bool synced = false;
    if (renamed) {
        committed_ = true;
        // Still held back: a signal now ends the run only once the names are on the device.
        synced = sync_directory(lock_fd_, dir_) || tagcache::write_failed(names_.back());
    } else {
        remove_staged();
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return synced;
}

}  // namespace driver
