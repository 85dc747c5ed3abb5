// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a cache file without trusting it: type and size before any byte, then the header.

#include "dump/cache_file.h"

#include "os/fd_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byte_order.h"

namespace dump {

namespace {

// Opens one cache file, checks its header against its real length and hands out its bytes.
// open_and_check_header comes first: it sets the name, descriptor, size and header bytes that the
// other methods use. Reads go through read_at, which turns a short read into an error. Failures
// fill a cache_error and return false.
constexpr tagcache::byte_order order = tagcache::cache_byte_order;

}  // namespace

bool fail(cache_error& error, std::string file, std::uint64_t offset, std::string what)
{
    error = {std::move(file), offset, std::move(what)};
    return false;
}

// A violation of the file as a whole, at no offset.
bool fail_file(cache_error& error, std::string file, std::string what)
{
    // Without an offset, load_cache prints only the file name and the reason.
    error = {std::move(file), std::nullopt, std::move(what)};
    return false;
}

open_file::~open_file()
{
    // Still -1 if nothing was opened or the open failed; 0 is a valid descriptor.
    if (fd_ >= 0)
        close(fd_);
}

bool open_file::open_and_check_header(const std::string& dir, const std::string& name, cache_error& error)
{
    name_ = name;
    // Without blocking: opening a FIFO for reading would wait for a writer.
    fd_ = open((dir + "/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // next_step in run.cpp compares this text whole with ENOENT's, so a prefix here would lose its
    // advice.
    if (fd_ < 0)
        return fail_file(error, name, std::strerror(errno));
    // Asks the descriptor, not the path, so the answer is about the file that was opened.
    struct stat info = {};
    if (fstat(fd_, &info) != 0)
        return fail_file(error, name, std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail_file(error, name, "not a regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
    // Keeps the subtraction below from wrapping. next_step searches for "shorter than its".
    if (size_ < tagcache::header_size)
        return fail_file(error, name,
                         "file is " + std::to_string(size_) + " bytes long, shorter than its " +
                             std::to_string(tagcache::header_size) + "-byte header");
    if (!read_at(0, header_, sizeof header_, error))
        return false;
    if (tagcache::get_u32(header_ + tagcache::header_magic_offset, order) != tagcache::tag_magic)
        return fail(error, name, tagcache::header_magic_offset, "wrong magic");
    const std::uint32_t data_size = tagcache::get_u32(header_ + tagcache::header_data_size_offset, order);
    // Compared in 64 bits: with a 12-byte header, a 112-byte file must state 100.
    if (data_size != size_ - tagcache::header_size)
        return fail(error, name, tagcache::header_data_size_offset,
                    "data size " + std::to_string(data_size) + " does not match the file's " +
                        std::to_string(size_ - tagcache::header_size) + " bytes after the header");
    return true;
}

// Needs no body, so load_checked knows the track count before it reads any tag file.
std::uint32_t open_file::entry_count() const
{
    return tagcache::get_u32(header_ + tagcache::header_entry_count_offset, order);
}

bool open_file::read_all(std::vector<unsigned char>& into, cache_error& error)
{
    // A 32-bit machine addresses less than the 4 GiB that a file's data size allows.
    if (size_ > into.max_size())
        return fail_file(error, name_,
                         "file is " + std::to_string(size_) +
                             " bytes long, more than this machine can address");
    // The size is from opening: bytes appended since are not read.
    into.resize(static_cast<std::size_t>(size_));
    return read_at(0, into.data(), into.size(), error);
}

bool open_file::read_at(std::uint64_t offset, unsigned char* into, std::size_t n, cache_error& error)
{
    const long long got = tagcache::os::read_at(fd_, into, n, offset);
    if (got < 0)
        return fail(error, name_, offset, std::string("cannot read: ") + std::strerror(errno));
    // If 60 of 100 bytes asked for at 0 arrive, the error names offset 60.
    if (static_cast<std::size_t>(got) < n)
        return fail(error, name_, offset + static_cast<std::uint64_t>(got),
                    "cannot read: the file got shorter while it was read");
    return true;
}

}  // namespace dump
