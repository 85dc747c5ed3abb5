// SPDX-License-Identifier: GPL-2.0-or-later
// The check of the seven names, the renames, and the stop frame that removes the staged
// files on a stop (their creation, room and read back:
// staged_files.cpp).
//
// This file is organised in these divisions, in order:
// 1. Where the replacement stands (the frame's state) and the lines a stop writes for it.
// 2. The check of the names, before the load (check_output) and again when the staged
//    cache begins.
// 3. The staged cache's life: its stop frame filled, entered and left, the staged
//    files removed unless committed.
// 4. The commit: the signals held back, then the renames in their safe order (publish),
//    each step flushed to the device.

#include "convert/staged_cache.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/printable.h"
#include "os/paths.h"
#include "os/signal_end.h"
#include "os/stop_frame.h"

namespace tagcache::convert {

namespace {

constexpr const auto& cleanup_signals = os::stop_signals;

// Where the replacement stands, the stop frame's state for the handler's line: the previous
// cache (or none) still whole, no master index at its name, or the new cache in place.
enum cache_state : std::size_t { previous_cache = 0, no_master_index = 1, new_cache = 2 };
constexpr std::size_t state_count = 3;
static_assert(state_count <= os::stop_frame::most_states);

// The hint above the cause of a failure that left the folder without a master index.
constexpr const char* no_index_hint =
    "the cache is incomplete and holds no master index, so no player reads it; run quelmar again";

// Above the cause of a write that failed as a failing or vanished device fails.
constexpr const char* device_gone = "the device failed or was unplugged while the cache was written: ";
constexpr const char* device_next =
    "check the cable and the card, mount the device again and run quelmar again";

// After "stopped by SIGINT: ", by cache_state.
constexpr const char* state_lines[state_count] = {
    "the staged files were removed; the previous cache is unchanged", no_index_hint,
    "the new cache was already in place"};

// Setting up the run's signals failed: nothing is written without the cleanup in place.
failure signal_failure(const char* step, int signal_number)
{
    return system_failure(std::string(step) + " SIG" + sigabbrev_np(signal_number), errno);
}

// Nothing at the seven names that a rename cannot replace, and no directory at a staged
// name, which a new file cannot replace. Whatever else stands at a staged name (a file,
// FIFO or link that a killed run left, or any other entry of that name) is ours to remove.
maybe_failure names_in_the_way(const std::array<std::string, cache_file_count>& names,
                               const std::array<std::string, cache_file_count>& staged)
{
    for (const std::string& name : names)
        if (const std::string cause = in_the_way(name); !cause.empty())
            return output_failure(name, located(name) + ": " + cause);
    // A directory at the name that `name`'s file is written or set aside under.
    const auto directory_at = [](const std::string& name, const std::string& path) -> maybe_failure {
        struct stat info = {};
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return output_failure(name, located(path) + ": a directory stands there");
        return {};
    };
    for (std::size_t i = 0; i < cache_file_count; ++i)
        if (maybe_failure bad = directory_at(names[i], staged[i]))
            return bad;
    return directory_at(names.back(), set_aside_name(names.back()));
}

// Renames `from` over `to`. A driver whose rename never replaces a file (the FUSE FAT
// driver of Debian 13) fails with EEXIST: then what stands at `to` is removed and the rename
// made again. Called only where no master index leads to `to`, so no reader finds the gap.
// Returns 0 or the errno of the step that failed, which `removing` tells.
struct replacement {
    int reason = 0;
    bool removing = false;  // the removal failed, not a rename
    bool removed = false;   // what stood at `to` is gone
};
replacement rename_over(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return {};
    if (errno != EEXIST)
        return {errno};
    if (unlink(to.c_str()) != 0)
        return {errno, true};
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return {errno, false, true};
    return {0, false, true};
}

// Why the rename of `from` over `to` failed, as rename_over tells it.
failure renaming(const std::string& from, const std::string& to, const replacement& r)
{
    if (r.removing)
        return write_failure(
            to, "removing " + located(to) + ", which the rename of " + os::name_of(from) + " did not replace",
            r.reason);
    return write_failure(to, "renaming " + located(from) + " to " + os::name_of(to), r.reason);
}

std::array<std::string, cache_file_count> staged_names(const std::array<std::string, cache_file_count>& names)
{
    std::array<std::string, cache_file_count> staged;
    for (std::size_t i = 0; i < cache_file_count; ++i)
        staged[i] = staged_name(names[i]);
    return staged;
}

}  // namespace

maybe_failure check_output(const char* prefix)
{
    const std::array<std::string, cache_file_count> names = cache_file_names(prefix);
    if (maybe_failure bad = names_in_the_way(names, staged_names(names)))
        return bad;
    // A previous master index that a killed run had set aside is ours, like a staged file:
    // its tag files may already be gone.
    unlink(set_aside_name(names.back()).c_str());
    created_file probe = create_staged(names[0]);
    if (probe.failed)
        return probe.failed;
    close(probe.fd);
    unlink(staged_name(names[0]).c_str());
    return {};
}

staged_cache::staged_cache(const char* prefix, std::string_view line_prefix,
                           const std::array<std::uint64_t, cache_file_count>& sizes)
    : names_(cache_file_names(prefix)), staged_(staged_names(names_)), dir_(os::folder_of(prefix)),
      sizes_(sizes)
{
    error_ = names_in_the_way(names_, staged_);
    // A cache that does not fit ends before its first byte.
    if (!error_)
        error_ = check_room();
    if (!error_)
        take_cleanup_signals(line_prefix);
}

void staged_cache::take_cleanup_signals(std::string_view line_prefix)
{
    for (std::size_t i = 0; i < cache_file_count; ++i)
        frame_.remove_on_stop(i, staged_[i]);
    for (std::size_t state = 0; state < state_count; ++state)
        frame_.set_line(state, line_prefix, std::string(": ") + state_lines[state]);
    if (const int s = frame_.enter())
        error_ = signal_failure("setting the handler of", s);
}

staged_cache::~staged_cache()
{
    if (!committed_)
        remove_staged();
    // The frame before says, from now on, where this one left the folder.
    frame_.leave(static_cast<int>(frame_.state()));
}

const char* staged_cache::state_line(int state)
{
    return state_lines[state];
}

void staged_cache::remove_staged() const
{
    for (const std::string& path : staged_)
        unlink(path.c_str());
}

failure staged_cache::explain_device(failure failed) const
{
    switch (failed.reason) {
    case ENOTCONN:
    case ECONNABORTED:
    case ENODEV:
    case ENXIO:
    case EIO: break;
    default: return failed;
    }
    const bool previous = frame_.state() == previous_cache;
    std::string hint =
        std::string(device_gone) +
        (previous ? "the previous cache is unchanged (the next run removes what is left of the "
                    "new one); "
                  : "") +
        device_next;
    // Below a line that says where the replacement stands, directly above the cause.
    failed.causes.insert(failed.causes.empty() ? failed.causes.end() : failed.causes.end() - 1,
                         std::move(hint));
    return failed;
}

maybe_failure staged_cache::commit()
{
    assert(!error_ && !committed_);
    // Nothing is published that was not read back from the device, whatever the caller did.
    if (maybe_failure failed = check_written())
        return explain_device(std::move(*failed));
    // Held back, not lost: a signal that comes now ends the process once the renames are done.
    sigset_t held, before;
    sigemptyset(&held);
    for (int s : cleanup_signals)
        sigaddset(&held, s);
    if (sigprocmask(SIG_BLOCK, &held, &before) != 0)
        return system_failure("holding back SIGINT, SIGTERM and SIGHUP", errno);
    maybe_failure failed = publish();
    if (!committed_)
        remove_staged();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (failed)
        return explain_device(std::move(*failed));
    return failed;
}

maybe_failure staged_cache::publish()
{
    // The master index is the only way into the tag files: with the old one out of the way
    // first and the new one in last, each on the device before the next step, the folder
    // holds the old cache, no master index, or the new cache, whatever subset of the
    // renames a power cut lets through.
    if (maybe_failure failed = set_old_index_aside())
        return failed;
    if (maybe_failure failed = rename_tag_files())
        return failed;
    return rename_new_index();
}

std::string staged_cache::flushing() const
{
    return "flushing " + printable(os::absolute_folder(dir_)) + " to the device";
}

failure staged_cache::incomplete(failure f)
{
    unlink(set_aside_name(names_.back()).c_str());
    frame_.set_state(no_master_index);
    f.causes.insert(f.causes.begin(), no_index_hint);
    return f;
}

failure staged_cache::put_back(failure f)
{
    if (set_aside_ && std::rename(set_aside_name(names_.back()).c_str(), names_.back().c_str()) != 0)
        return incomplete(std::move(f));
    os::sync_folder(dir_);
    return f;
}

// 1. The old master index set aside (there is none in a new folder). Whatever stands at
// the set-aside name is a killed run's.
maybe_failure staged_cache::set_old_index_aside()
{
    const std::string& index_name = names_.back();
    const std::string aside = set_aside_name(index_name);
    const replacement r = rename_over(index_name, aside);
    set_aside_ = r.reason == 0;
    if (!set_aside_ && (r.removing || r.reason != ENOENT))
        return write_failure(index_name,
                             r.removing
                                 ? "removing " + located(aside) + ", which setting " +
                                       os::name_of(index_name) + " aside did not replace"
                                 : "setting " + located(index_name) + " aside as " + os::name_of(aside),
                             r.reason);
    if (set_aside_)
        if (const int reason = os::sync_folder(dir_))
            return put_back(write_failure(index_name, flushing(), reason));
    return std::nullopt;
}

// 2. The six tag files. Once the first old one is removed the old cache is gone, even
// where its rename then fails.
maybe_failure staged_cache::rename_tag_files()
{
    for (std::size_t i = 0; i + 1 < cache_file_count; ++i)
        if (const replacement r = rename_over(staged_[i], names_[i]); r.reason != 0) {
            failure f = renaming(staged_[i], names_[i], r);
            return i == 0 && !r.removed ? put_back(std::move(f)) : incomplete(std::move(f));
        }
    if (const int reason = os::sync_folder(dir_))
        return incomplete(write_failure(names_.back(), flushing(), reason));
    return std::nullopt;
}

// 3. The new master index, then what was set aside; a leftover is removed by the next
// run's check.
maybe_failure staged_cache::rename_new_index()
{
    const std::string& index_name = names_.back();
    if (const replacement r = rename_over(staged_.back(), index_name); r.reason != 0)
        return incomplete(renaming(staged_.back(), index_name, r));
    committed_ = true;
    frame_.set_state(new_cache);
    maybe_failure failed;
    if (const int reason = os::sync_folder(dir_)) {
        failed = write_failure(index_name, flushing(), reason);
        failed->causes.insert(failed->causes.begin(),
                              "the new cache is in place but may not be on the device yet: run sync, or "
                              "quelmar again, before unplugging");
    }
    if (set_aside_)
        unlink(set_aside_name(index_name).c_str());
    return failed;
}

}  // namespace tagcache::convert
