// SPDX-License-Identifier: GPL-2.0-or-later
// The commit of a staged cache: the signals held back, then the renames in their safe order
// (publish), each step flushed to the device, and what a failing device adds to a failure.

#include "convert/staged_cache.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "common/printable.h"
#include "os/paths.h"
#include "os/signal_end.h"

namespace tagcache::convert {

namespace {

// Above the cause of a write that failed as a failing or vanished device fails.
constexpr const char* device_gone = "the device failed or was unplugged while the cache was written: ";
constexpr const char* device_next =
    "check the cable and the card, mount the device again and run quelmar again";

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

}  // namespace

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
    for (int s : os::stop_signals)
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
