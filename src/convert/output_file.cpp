// SPDX-License-Identifier: GPL-2.0-or-later
// Output files created afresh under their staged names, written front to back through one
// large buffer, and read back from the device before anything publishes them.

#include "convert/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// Compiled in rather than linked: one shared library fewer for every run to load.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/byte_order.h"
#include "os/fd_io.h"

namespace tagcache::convert {

namespace {

// Large enough that a whole library costs a few hundred writes, small enough to stay out
// of the peak memory that libgpod's database sets. Also the most bytes one checksum covers,
// so that a mismatch names a range this small.
constexpr std::size_t buffer_size = 256 * 1024;

struct hash_state_free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using hash_state = std::unique_ptr<XXH3_state_t, hash_state_free>;

}  // namespace

std::string staged_name(const std::string& name)
{
    return name + ".tmp";
}

namespace {

// A name that nothing else can stand at: O_EXCL fails on any entry, a dangling link
// included, so a link planted there between the unlink and the open is not followed.
int create_afresh(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Why the staged file of NAME could not be created, the create having failed with `reason`.
failure creation_failure(const std::string& name, int reason)
{
    const std::string staged = staged_name(name);
    // What stands there says more than the create's EISDIR or EEXIST.
    std::string cause = in_the_way(staged);
    cause = cause.empty() ? "cannot create " + located(staged) + ": " + std::strerror(reason)
                          : located(staged) + ": " + cause;
    failure f = output_failure(name, std::move(cause));
    if (reason == EROFS)
        f.causes.insert(f.causes.begin(), read_only_hint);
    return f;
}

}  // namespace

outcome probe_staged(const std::string& name)
{
    const int fd = create_afresh(staged_name(name));
    if (fd < 0)
        return creation_failure(name, errno);
    close(fd);
    unlink(staged_name(name).c_str());
    return {};
}

output_file::output_file(std::string name, const file_header& header, byte_order order)
    : name_(std::move(name)), fd_(create_afresh(staged_name(name_))),
      expected_size_(std::uint64_t{header_size} + header.data_size)
{
    if (fd_ < 0) {
        error_ = creation_failure(name_, errno);
        return;
    }
    // No larger than the file, and the little room the writers reserve past an entry: a small
    // library's files then cost no more memory than they hold, and go out in one write.
    constexpr std::uint64_t reserve_slack = 64;
    capacity_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, expected_size_ + reserve_slack));
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
    finish_header(buffer_.get(), header.magic, header.data_size, header.entry_count, order);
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
    // The sums are taken from the bytes as they are handed over, at most buffer_size each.
    for (std::size_t at = 0; at < used_; at += buffer_size) {
        const std::size_t n = std::min(buffer_size, used_ - at);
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

bool written_file::read_back(unsigned char* buffer, std::size_t capacity)
{
    // Through a descriptor of its own, as a reader finds the file: the FUSE FAT driver
    // returns other bytes through the one that wrote them than it stores.
    fd_ = open(staged_name(name_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0)
        return fail_writing("reading back");
    // Read from the device, not from the pages just written: those are clean after the
    // sync and can be dropped. Where they cannot, the pages are compared instead.
    posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    struct stat info {};
    if (fstat(fd_, &info) != 0)
        return fail_writing("reading back");
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size != size_)
        return fail_comparing("the device holds " + std::to_string(size) + " bytes, " +
                              std::to_string(size_) + " were written");
    const hash_state state(XXH3_createState());
    if (!state) {
        errno = ENOMEM;
        return fail_writing("reading back");
    }
    // In reads of the whole buffer, each sum fed across the reads it spans.
    std::uint64_t offset = 0;       // of the next byte to read
    std::uint64_t block_start = 0;  // of the block being summed
    std::size_t block = 0;
    XXH3_64bits_reset(state.get());
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
        const ssize_t got = pread(fd_, buffer, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail_writing("reading back");
        if (got == 0)
            return fail_comparing("the device returned " + std::to_string(offset) + " bytes, " +
                                  std::to_string(size) + " were written");
        const unsigned char* p = buffer;
        std::uint64_t left = static_cast<std::uint64_t>(got);
        while (left > 0) {
            const std::uint64_t block_end = block_start + sums_[block].size;
            const std::uint64_t n = std::min(left, block_end - offset);
            XXH3_64bits_update(state.get(), p, static_cast<std::size_t>(n));
            p += n;
            left -= n;
            offset += n;
            if (offset == block_end) {
                if (XXH3_64bits_digest(state.get()) != sums_[block].hash)
                    return fail_comparing("the device returned other bytes than were written (bytes " +
                                          std::to_string(block_start) + "-" + std::to_string(block_end - 1) +
                                          ")");
                XXH3_64bits_reset(state.get());
                block_start = block_end;
                ++block;
            }
        }
    }
    return true;
}

outcome output_file::finish(deferred_checks& later)
{
    if (error_ || !flush())
        return error_;
    // The header was laid out from what the caller worked out before the body: a body of
    // another length would leave a file whose header lies.
    if (written_ != expected_size_) {
        error_ =
            failure{{"internal error: " + located(staged_name(name_)) + " is " + std::to_string(written_) +
                     " bytes long, its header says " + std::to_string(expected_size_)},
                    "error writing " + name_};
        return error_;
    }
    written_file file(name_, std::exchange(fd_, -1), written_, std::move(sums_));
#ifdef SYNC_FILE_RANGE_WRITE
    // Started now, the writeback runs while the rest of the cache is built; the check's
    // flush then only waits for what is left. Where the call is not supported (or fails)
    // the flush does it all.
    sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    later.add(std::move(file));
    return {};
}

written_file::written_file(std::string name, int fd, std::uint64_t size, std::vector<block_sum> sums)
    : name_(std::move(name)), fd_(fd), size_(size), sums_(std::move(sums))
{
}

written_file::written_file(written_file&& from) noexcept
    : name_(std::move(from.name_)), fd_(std::exchange(from.fd_, -1)), size_(from.size_),
      sums_(std::move(from.sums_)), error_(std::move(from.error_))
{
}

written_file::~written_file()
{
    if (fd_ >= 0)
        close(fd_);
}

bool written_file::fail_writing(const char* step, const char* after)
{
    error_ = write_failure(name_, std::string(step) + " " + located(staged_name(name_)) + after, errno);
    return false;
}

bool written_file::fail_comparing(const std::string& what)
{
    error_ = failure{{located(staged_name(name_)) + ": " + what}, "error writing " + name_};
    return false;
}

outcome written_file::check(unsigned char* buffer, std::size_t capacity)
{
    // On the device before any rename publishes it: a file system without a journal (an
    // iPod's FAT) may otherwise store the new names before the data, and an unplug then
    // leaves names pointing at empty or zeroed files. fdatasync also stores the size.
    if (fdatasync(fd_) != 0) {
        fail_writing("flushing", " to the device");
        return error_;
    }
    // A close can report a failed write (NFS, some FUSE drivers) that nothing before did.
    if (close(std::exchange(fd_, -1)) != 0) {
        fail_writing("closing");
        return error_;
    }
    if (read_back(buffer, capacity))
        close(std::exchange(fd_, -1));  // read only: nothing left to report
    return error_;
}

outcome deferred_checks::check_all()
{
    // One buffer for them all, as large as one file's write buffer at the most.
    std::uint64_t largest = 1;
    for (const written_file& file : files_)
        largest = std::max(largest, file.size());
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(largest, buffer_size));
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    for (written_file& file : files_)
        if (outcome failed = file.check(buffer.get(), capacity))
            return failed;
    return {};
}

}  // namespace tagcache::convert
