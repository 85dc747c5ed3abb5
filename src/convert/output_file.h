// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An output file of the tag cache: created under its staged name (create_staged), written
// front to back in one pass (header first, then the body through a large buffer, never a
// seek), then handed to the read back that comes once all of a run's files are written
// (deferred_checks).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "convert/failure.h"
#include "convert/staged_cache.h"

namespace tagcache::convert {

// Large enough that a whole library costs a few hundred writes, small enough to stay out
// of the peak memory that libgpod's database sets. Also the most bytes one checksum covers,
// so that a mismatch names a range this small, and the most the read back reads at once.
// Against 64 KiB, in the same rounds: 1.06-1.07 times as long at 65,535 tracks with
// playlists, the same elsewhere (0.97-1.05).
inline constexpr std::size_t output_buffer_size = 256 * 1024;

// What goes into a file's header, known before its body is written.
struct file_header {
    std::uint32_t magic;
    std::uint32_t data_size;  // the body's length in bytes
    std::uint32_t entry_count;
};

class output_file {
  public:
    // Creates staged_name(name) with create_staged and lays out the header; on failure
    // error() holds create_staged's.
    output_file(std::string name, const file_header& header, byte_order order);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Why the file failed, or nothing while all is well.
    const maybe_failure& error() const { return error_; }

    // Room for `n` more body bytes; the caller fills them and calls commit(n). Returns
    // nullptr when the buffer could not be written out; error() then says why.
    unsigned char* reserve(std::size_t n)
    {
        return capacity_ - used_ >= n ? buffer_.get() + used_ : make_room(n);
    }
    void commit(std::size_t n) { used_ += n; }

    // Writes out the rest of the body, starts the file's writeback to the device and hands
    // the file to `later` for its flush and read back (written_file::flush_and_read_back).
    // Returns why it failed: a failed write, or a body of another length than the header says.
    maybe_failure finish(deferred_checks& later);

  private:
    bool flush();
    unsigned char* make_room(std::size_t n);  // reserve when the buffer is full
    bool write_out(const unsigned char* data, std::size_t n);

    std::string name_;
    maybe_failure error_;
    int fd_ = -1;
    std::uint64_t expected_size_ = 0;  // from the header
    std::uint64_t written_ = 0;
    std::vector<block_sum> sums_;
    std::unique_ptr<unsigned char[]> buffer_;  // not zeroed: only committed bytes go out
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

}  // namespace tagcache::convert
