// SPDX-License-Identifier: GPL-2.0-or-later
// Output files written front to back through one large buffer.

#include "convert/output_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#define XXH_INLINE_ALL  // see staged_files.cpp
#include <xxhash.h>

#include "common/byte_order.h"
#include "os/fd_io.h"

namespace tagcache::convert {

output_file::output_file(std::string name, const file_header& header, byte_order order)
    : name_(std::move(name)), expected_size_(std::uint64_t{header_size} + header.data_size)
{
    created_file created = create_staged(name_);
    if (created.failed) {
        error_ = std::move(created.failed);
        return;
    }
    fd_ = created.fd;
    // No larger than the file, and the little room the writers reserve past an entry: a small
    // library's files then cost no more memory than they hold, and go out in one write.
    constexpr std::uint64_t reserve_slack = 64;
    capacity_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(output_buffer_size, expected_size_ + reserve_slack));
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
    put_header(buffer_.get(), header.magic, header.data_size, header.entry_count, order);
    used_ = header_size;
}

output_file::~output_file()
{
    if (fd_ >= 0)
        close(fd_);
}

bool output_file::write_out(const unsigned char* data, std::size_t n)
{
    if (const int reason = os::write_all(::write, fd_, data, n)) {
        error_ = write_failure(name_, "writing " + located(staged_name(name_)), reason);
        return false;
    }
    return true;
}

bool output_file::flush()
{
    if (used_ == 0)
        return true;
    // The sums are taken from the bytes as they are handed over, at most output_buffer_size each.
    for (std::size_t at = 0; at < used_; at += output_buffer_size) {
        const std::size_t n = std::min(output_buffer_size, used_ - at);
        sums_.push_back({n, XXH3_64bits(buffer_.get() + at, n)});
    }
    if (!write_out(buffer_.get(), used_))
        return false;
    written_ += used_;
    used_ = 0;
    return true;
}

unsigned char* output_file::make_room(std::size_t n)
{
    if (!flush())
        return nullptr;
    if (capacity_ < n) {
        buffer_ = std::make_unique_for_overwrite<unsigned char[]>(n);
        capacity_ = n;
    }
    return buffer_.get();
}

maybe_failure output_file::finish(deferred_checks& later)
{
    if (error_ || !flush())
        return error_;
    // The header was laid out from what the caller worked out before the body: a body of
    // another length would leave a file whose header lies.
    if (written_ != expected_size_) {
        error_ = error_writing(name_, {"internal error: " + located(staged_name(name_)) + " is " +
                                       std::to_string(written_) + " bytes long, its header says " +
                                       std::to_string(expected_size_)});
        return error_;
    }
    written_file file(name_, std::exchange(fd_, -1), written_, std::move(sums_));
#ifdef SYNC_FILE_RANGE_WRITE
    // Started now, the writeback runs while the rest of the cache is built; the check's
    // flush then only waits for what is left. Where the call is not supported (or fails)
    // the flush does it all. Against a build without it, in the same rounds (bench
    // --against, four shapes, 21 pairs): 0.99-1.12 times as long with the cache on the disk
    // (1.08 at 8,000 and 65,535 tracks, 1.12 with playlists), 0.98-1.07 on the tmpfs.
    sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    later.add(std::move(file));
    return {};
}

}  // namespace tagcache::convert
