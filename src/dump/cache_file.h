// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One file of a tag cache, opened for the checking reader: what its header alone tells,
// and its bytes; and the violations the reader reports.

#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "dump/cache_reader.h"

namespace dump {

// Sets `error` to a violation at `offset` of `file`; returns false, for the reader's
// `return fail(...)`.
bool fail(cache_error& error, std::string file, std::uint64_t offset, std::string what);

// The same for a violation of the file as a whole, at no offset.
bool fail_file(cache_error& error, std::string file, std::string what);

// An open file of the cache, closed when it goes.
class open_file {
  public:
    open_file() = default;
    ~open_file();
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    // Opens DIR/NAME and checks what the header alone can tell: a regular file, the magic,
    // and a data size that matches the file's length. Reads 12 bytes at most.
    bool open_and_check_header(const std::string& dir, const std::string& name, cache_error& error);

    std::uint64_t size() const { return size_; }
    std::uint32_t entry_count() const;

    // The whole file, header included.
    bool read_all(std::vector<unsigned char>& into, cache_error& error);

  private:
    bool read_at(std::uint64_t offset, unsigned char* into, std::size_t n, cache_error& error);

    std::string name_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    unsigned char header_[tagcache::header_size] = {};
};

}  // namespace dump
