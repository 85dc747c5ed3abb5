// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one write loop and the one read loop of the project: whole across interrupted and
// partial calls.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <unistd.h>

namespace tagcache::os {

// Writes the `n` bytes at `data` to `fd` with `write_once` (write(2) or a function of its
// signature). Returns 0, or the system's reason it stopped (EIO for a write that took no
// byte and gave no reason).
template <class write_function>
int write_all(write_function write_once, int fd, const void* data, std::size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (n > 0) {
        errno = 0;
        const auto done = static_cast<ssize_t>(write_once(fd, bytes, n));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return errno ? errno : EIO;
        bytes += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

// Reads `n` bytes at `offset` of `fd` into `data` with pread. Returns how many it read,
// fewer than `n` only where the file ends, or -1 with errno set when a read failed.
inline long long read_at(int fd, void* data, std::size_t n, std::uint64_t offset)
{
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

}  // namespace tagcache::os
