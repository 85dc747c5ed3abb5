// SPDX-License-Identifier: GPL-2.0-or-later
// The room for a staged cache: what statvfs says, before the first byte (check_room) and
// after a write that failed for want of it (explain_space).

#include "convert/staged_cache.h"

#include <cerrno>
#include <optional>

#include <sys/statvfs.h>

namespace tagcache::convert {

device_room room_of(const struct statvfs& info)
{
    // A file system that counts no blocks (the FUSE FAT driver) tells nothing of its room.
    if (info.f_blocks == 0)
        return {0, 1, false};
    const unsigned long long block = info.f_frsize ? info.f_frsize : info.f_bsize;
    // f_bavail: the root reserve is not this user's to fill.
    return {static_cast<unsigned long long>(info.f_bavail) * block, block ? block : 1, true};
}

std::string no_room_cause(const device_room& room, const std::array<std::uint64_t, cache_file_count>& sizes)
{
    if (!room.counted)
        return {};
    unsigned long long needed = 0;
    for (const std::uint64_t size : sizes)
        needed += (size + room.block_bytes - 1) / room.block_bytes * room.block_bytes;
    return needed <= room.free_bytes ? std::string() : space_cause(room.free_bytes, needed);
}

namespace {

std::optional<device_room> room_in(const std::string& dir)
{
    struct statvfs info = {};
    if (statvfs(dir.c_str(), &info) != 0)
        return std::nullopt;
    return room_of(info);
}

}  // namespace

maybe_failure staged_cache::check_room() const
{
    const std::optional<device_room> r = room_in(dir_);
    if (!r)
        return {};
    if (std::string cause = no_room_cause(*r, sizes_); !cause.empty())
        return error_writing(names_[0], {std::move(cause)});
    return {};
}

failure staged_cache::explain_space(failure failed) const
{
    const int reason = failed.reason;
    if (reason != ENOSPC && reason != EDQUOT && reason != EFBIG && reason != EPERM)
        return failed;
    // The failed file and those after it: the files are written in the order of their names.
    std::uint64_t left = 0;
    for (std::size_t i = written_.files().size(); i < sizes_.size(); ++i)
        left += sizes_[i];
    const std::optional<device_room> r = room_in(dir_);
    if (!r)
        return failed;
    if (!r->counted) {
        // Such a driver may report a full device as anything (EPERM, for the FUSE FAT one).
        failed.causes.insert(failed.causes.begin(), uncounted_space_hint(left));
        return failed;
    }
    if (r->free_bytes >= left)
        return failed;
    failed.causes = {space_cause(r->free_bytes, left)};
    return failed;
}

}  // namespace tagcache::convert
