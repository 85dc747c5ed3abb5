// SPDX-License-Identifier: GPL-2.0-or-later
// The directory lock: a flock on the directory itself.

#include "program/directory_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace program {

// Opens the directory and tries for its lock without waiting; the descriptor, kept for the
// object's lifetime, carries the lock.
directory_lock::directory_lock(const std::string& dir)
    : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Read before close, which may change errno. Only a lock held elsewhere sets the error;
        // other failures leave it unset.
        const bool busy = errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
        if (busy)
            error_ =
                tagcache::convert::failure{{},
                                           "another quelmar is writing the tag cache in " +
                                               (dir == "." ? std::string("the current directory") : dir)};
    }
}

directory_lock::~directory_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace program
