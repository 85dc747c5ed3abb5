// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one write loop of the project: whole across interrupted and partial writes.

#include <cerrno>
#include <cstddef>

#include <sys/types.h>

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

}  // namespace tagcache::os
