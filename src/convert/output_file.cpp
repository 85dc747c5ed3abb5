// SPDX-License-Identifier: GPL-2.0-or-later
// Output files created afresh under their staged names and written through one large buffer.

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

// "wb" on a name that nothing else can stand at: O_EXCL fails on any entry, a dangling
// link included, so a link planted there between the unlink and the open is not followed.
std::FILE* create_afresh(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return nullptr;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file)
        close(fd);
    return file;
}

}  // namespace

output_file::output_file(std::string name) : name_(std::move(name)), file_(create_afresh(staged_name(name_)))
{
    if (!file_) {
        const int reason = errno;
        const std::string staged = staged_name(name_);
        // What stands there says more than the create's EISDIR or EEXIST.
        std::string cause = in_the_way(staged);
        cause = cause.empty() ? "cannot create " + located(staged) + ": " + std::strerror(reason)
                              : located(staged) + ": " + cause;
        error_ = output_failure(name_, std::move(cause));
        return;
    }
    if (std::fseek(file_.get(), static_cast<long>(header_size), SEEK_SET) != 0) {
        fail_writing("seeking in");
        file_.reset();
        return;
    }
    buffer_ = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
    capacity_ = buffer_size;
}

bool output_file::fail_writing(const char* step, const char* after)
{
    error_ = write_failure(name_, std::string(step) + " " + located(staged_name(name_)) + after, errno);
    return false;
}

bool output_file::flush()
{
    errno = 0;
    if (used_ != 0 && std::fwrite(buffer_.get(), used_, 1, file_.get()) != 1)
        return fail_writing("writing");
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

outcome output_file::finish(std::uint32_t magic, std::uint32_t entry_count, byte_order order)
{
    if (error_ || !flush())
        return error_;
    errno = 0;
    if (!finish_header(file_.get(), magic, entry_count, order) || std::ferror(file_.get()) ||
        std::fflush(file_.get()) != 0) {
        fail_writing("writing");
        return error_;
    }
    // On the device before any rename publishes it: a file system without a journal (an
    // iPod's FAT) may otherwise store the new names before the data, and an unplug then
    // leaves names pointing at empty or zeroed files. fdatasync also stores the size.
    if (fdatasync(fileno(file_.get())) != 0) {
        fail_writing("flushing", " to the device");
        return error_;
    }
    // A buffered write often fails only here, when the last block goes out.
    if (std::fclose(file_.release()) != 0)
        fail_writing("closing");
    return error_;
}

}  // namespace tagcache
