// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An output file of the tag cache: opened for binary writing under its staged name, its
// body written through a large buffer from offset 12, its header last, and closed with
// every result checked. Renaming the staged files into place is the program's job.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "convert/failure.h"
#include "format/format.h"

namespace tagcache {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// "NAME.tmp": where the file NAME is written until the whole cache is complete.
std::string staged_name(const std::string& name);

class output_file {
  public:
    // Creates staged_name(name) afresh, mode 0666 less the umask, and moves to offset 12.
    // Whatever stood at the staged name (a file left by a killed run, a link) is removed
    // first, and the new file is created exclusively, so no link is written through. On
    // failure error() holds "error opening NAME for output" (or "error writing NAME" when
    // the seek fails), with the cause naming the staged file and its directory.
    explicit output_file(std::string name);

    // Why the file failed, or nothing while all is well.
    const outcome& error() const { return error_; }

    // Room for `n` more body bytes; the caller fills them and calls commit(n). Returns
    // nullptr when the buffer could not be written out; error() then says why.
    unsigned char* reserve(std::size_t n)
    {
        return capacity_ - used_ >= n ? buffer_.get() + used_ : make_room(n);
    }
    void commit(std::size_t n) { used_ += n; }

    // Writes out the body, then the header (magic, data size, entry count) over the first
    // 12 bytes, flushes the file to the device and closes it. Returns why it failed, a
    // failed flush to the device included.
    outcome finish(std::uint32_t magic, std::uint32_t entry_count, byte_order order);

  private:
    bool flush();
    unsigned char* make_room(std::size_t n);  // reserve when the buffer is full
    // Records why `step` failed, from errno, naming the staged file; returns false.
    bool fail_writing(const char* step, const char* after = "");

    std::string name_;
    outcome error_;
    file_ptr file_;
    std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: only committed bytes go out
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tagcache
