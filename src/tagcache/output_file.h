// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An output file of the tag cache: opened for binary writing under its staged name, its
// body written through a large buffer from offset 12, its header last, and closed with
// every result checked. Renaming the staged files into place is the driver's job.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tagcache {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Prints "error writing NAME" and returns false, for a failed write, seek or close.
bool write_failed(const std::string& name);

// "NAME.tmp": where the file NAME is written until the whole cache is complete.
std::string staged_name(const std::string& name);

class output_file {
  public:
    // Creates staged_name(name) afresh, mode 0666 less the umask, and moves to offset 12.
    // Whatever stood at the staged name (a file left by a killed run, a link) is removed
    // first, and the new file is created exclusively, so no link is written through. On
    // failure prints "error opening NAME for output" (or "error writing NAME" when the
    // seek fails); is_open() is then false. Messages always name `name`.
    explicit output_file(std::string name);

    bool is_open() const { return file_ != nullptr; }

    // Room for `n` more body bytes; the caller fills them and calls commit(n). Returns
    // nullptr, after reporting, when the buffer could not be written out.
    unsigned char* reserve(std::size_t n)
    {
        return capacity_ - used_ >= n ? buffer_.get() + used_ : make_room(n);
    }
    void commit(std::size_t n) { used_ += n; }

    // Writes out the body, then the header (magic, data size, entry count) over the first
    // 12 bytes, flushes the file to the device and closes it. Returns false, after
    // reporting, on any failure (a failed flush to the device included).
    bool finish(std::uint32_t magic, std::uint32_t entry_count, int order);

  private:
    bool flush();
    unsigned char* make_room(std::size_t n);  // reserve when the buffer is full

    std::string name_;
    file_ptr file_;
    std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: only committed bytes go out
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tagcache
