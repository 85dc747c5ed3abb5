// SPDX-License-Identifier: GPL-2.0-or-later
// Output files created afresh under their staged names, written front to back through one
// large buffer.

#include "convert/output_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "format/byte_order.h"

namespace tagcache {

namespace {

// Large enough that a whole library costs a few hundred writes, small enough to stay out
// of the peak memory that libgpod's database sets.
constexpr std::size_t buffer_size = 256 * 1024;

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

}  // namespace

output_file::output_file(std::string name, const file_header& header, byte_order order)
    : name_(std::move(name)), fd_(create_afresh(staged_name(name_))),
      expected_size_(std::uint64_t{header_size} + header.data_size)
{
    if (fd_ < 0) {
        const int reason = errno;
        const std::string staged = staged_name(name_);
        // What stands there says more than the create's EISDIR or EEXIST.
        std::string cause = in_the_way(staged);
        cause = cause.empty() ? "cannot create " + located(staged) + ": " + std::strerror(reason)
                              : located(staged) + ": " + cause;
        error_ = output_failure(name_, std::move(cause));
        return;
    }
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    capacity_ = buffer_size;
    finish_header(buffer_.get(), header.magic, header.data_size, header.entry_count, order);
    used_ = header_size;
}

output_file::~output_file()
{
    if (fd_ >= 0)
        close(fd_);
}

bool output_file::fail_writing(const char* step, const char* after)
{
    error_ = write_failure(name_, std::string(step) + " " + located(staged_name(name_)) + after, errno);
    return false;
}

bool output_file::write_out(const unsigned char* data, std::size_t n)
{
    while (n > 0) {
        errno = 0;
        const ssize_t done = write(fd_, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return fail_writing("writing");
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool output_file::flush()
{
    if (used_ == 0)
        return true;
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

outcome output_file::finish()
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
    // On the device before any rename publishes it: a file system without a journal (an
    // iPod's FAT) may otherwise store the new names before the data, and an unplug then
    // leaves names pointing at empty or zeroed files. fdatasync also stores the size.
    if (fdatasync(fd_) != 0) {
        fail_writing("flushing", " to the device");
        return error_;
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        fail_writing("closing");
    return error_;
}

}  // namespace tagcache
