// SPDX-License-Identifier: GPL-2.0-or-later
// The staged files: the creation afresh of one (NAME.tmp), which never follows a link; one
// written file's flush, close and read back through a descriptor of its own, compared block
// by block with the sums taken as it was written; and all of a run's files, checked with one
// buffer, with the check that all seven were handed over.

#include "convert/staged_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// Compiled in rather than linked: one shared library fewer for every run to load.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/printable.h"
#include "convert/output_file.h"
#include "os/fd_io.h"
#include "os/paths.h"

namespace tagcache::convert {

namespace {

struct hash_state_free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using hash_state = std::unique_ptr<XXH3_state_t, hash_state_free>;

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
    // The folder itself went: removed, or the iPod unmounted, while the run stood in it.
    if (reason == ENOENT && os::folder_gone(os::folder_of(staged)))
        f.causes.insert(
            f.causes.begin(),
            printable(os::absolute_folder(os::folder_of(staged))) +
                " no longer exists (removed, or its device unmounted, while the shell or quelmar "
                "stood in it): mount the iPod again, cd into the firmware's folder and run quelmar "
                "again");
    return f;
}

}  // namespace

created_file create_staged(const std::string& name)
{
    const int fd = create_afresh(staged_name(name));
    if (fd < 0)
        return {-1, creation_failure(name, errno)};
    return {fd, {}};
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
    struct stat info = {};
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
        const long long got = os::read_at(fd_, buffer, want, offset);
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
    error_ = error_writing(name_, {located(staged_name(name_)) + ": " + what});
    return false;
}

maybe_failure written_file::flush_and_read_back(unsigned char* buffer, std::size_t capacity)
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

maybe_failure deferred_checks::check_all()
{
    // One buffer for them all, as large as one file's write buffer at the most.
    std::uint64_t largest = 1;
    for (const written_file& file : files_)
        largest = std::max(largest, file.size());
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(largest, output_buffer_size));
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    for (written_file& file : files_)
        if (maybe_failure failed = file.flush_and_read_back(buffer.get(), capacity))
            return failed;
    return {};
}

maybe_failure staged_cache::check_written()
{
    const std::vector<written_file>& files = written_.files();
    for (std::size_t i = 0; i < cache_file_count; ++i)
        if (i >= files.size() || files[i].name() != names_[i])
            return error_writing(
                names_[i], {"internal error: " + located(staged_[i]) + " was not handed over for its check"});
    return written_.check_all();
}

}  // namespace tagcache::convert
