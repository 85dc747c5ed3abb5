// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An output file of the tag cache: created afresh under its staged name, written front to
// back in one pass (header first, then the body through a large buffer, never a seek),
// flushed to the device, then read back from it and compared with what was written, at
// once or when all of a run's files are written.
// Renaming the staged files into place is the program's job.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/failure.h"
#include "format/format.h"

namespace tagcache::convert {

// "NAME.tmp": where the file NAME is written until the whole cache is complete.
std::string staged_name(const std::string& name);

// Whether the file NAME could be created as output_file creates it: staged_name(name) is
// created, then removed again. Returns output_file's own "error opening NAME for output"
// when it cannot be. What stood at the staged name is removed.
outcome probe_staged(const std::string& name);

// One block as it was handed to a file: the read back compares it.
struct block_sum {
    std::uint64_t size;
    std::uint64_t hash;
};

// A staged file written in full and still open (its writeback perhaps started): its flush
// and its read back are still to come.
class written_file {
  public:
    written_file(std::string name, int fd, std::uint64_t size, std::vector<block_sum> sums);
    ~written_file();
    written_file(written_file&& from) noexcept;
    written_file& operator=(written_file&&) = delete;
    written_file(const written_file&) = delete;

    // Flushes the file to the device, closes it, then opens it again, drops its cached
    // pages and reads it back in full in reads of up to `capacity` bytes into `buffer`:
    // status 0 may only mean that the device holds these bytes. Returns why it failed: a
    // failed flush, close or read, or a device that returned other bytes than were
    // written (the cause names the first block that differs).
    outcome check(unsigned char* buffer, std::size_t capacity);
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }

  private:
    bool read_back(unsigned char* buffer, std::size_t capacity);
    // Records why `step` failed, from errno, naming the staged file; returns false.
    bool fail_writing(const char* step, const char* after = "");
    // Records that the device gave back other bytes than were written; returns false.
    bool fail_comparing(const std::string& what);

    std::string name_;
    int fd_;
    std::uint64_t size_;
    std::vector<block_sum> sums_;
    outcome error_;
};

// The staged files of a run, checked once all are written: the writeback of each runs
// while the next ones are built, and the flush of the first can carry the others' metadata
// in the same journal commit. Against a build that checked each file as it was written,
// in the same rounds, that one took 1.10-1.19 times as long with the cache on the disk at
// 1,000 tracks, and up to 1.12 at 8,000; on the tmpfs, where a flush costs nothing,
// 0.94-1.03.
class deferred_checks {
  public:
    void add(written_file file) { files_.push_back(std::move(file)); }
    // written_file::check on each, in the order they were added; the first failure.
    outcome check_all();

  private:
    std::vector<written_file> files_;
};

// What goes into a file's header, known before its body is written.
struct file_header {
    std::uint32_t magic;
    std::uint32_t data_size;  // the body's length in bytes
    std::uint32_t entry_count;
};

class output_file {
  public:
    // Creates staged_name(name) afresh, mode 0666 less the umask, and lays out the header.
    // Whatever stood at the staged name (a file left by a killed run, a link) is removed
    // first, and the new file is created exclusively, so no link is written through. On
    // failure error() holds "error opening NAME for output", with the cause naming the
    // staged file and its directory.
    output_file(std::string name, const file_header& header, byte_order order);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Why the file failed, or nothing while all is well.
    const outcome& error() const { return error_; }

    // Room for `n` more body bytes; the caller fills them and calls commit(n). Returns
    // nullptr when the buffer could not be written out; error() then says why.
    unsigned char* reserve(std::size_t n)
    {
        return capacity_ - used_ >= n ? buffer_.get() + used_ : make_room(n);
    }
    void commit(std::size_t n) { used_ += n; }

    // Writes out the rest of the body, starts the file's writeback to the device and hands
    // the file to `later` for its check (see written_file::check). Returns why it failed: a
    // failed write, or a body of another length than the header says.
    outcome finish(deferred_checks& later);

  private:
    bool flush();
    unsigned char* make_room(std::size_t n);  // reserve when the buffer is full
    bool write_out(const unsigned char* data, std::size_t n);

    std::string name_;
    outcome error_;
    int fd_ = -1;
    std::uint64_t expected_size_ = 0;  // from the header
    std::uint64_t written_ = 0;
    std::vector<block_sum> sums_;
    std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: only committed bytes go out
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tagcache::convert
