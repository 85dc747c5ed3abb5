// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One run at a time in a cache's directory.

#include <string>

#include "convert/failure.h"

namespace program {

// One run's exclusive hold on the cache's directory: a flock on the directory itself,
// which leaves no file behind and ends with the process, however it ends.
class directory_lock {
  public:
    // When another run holds the directory, error() is "another quelmar is writing the tag
    // cache in DIR". Where the file system has no flock (some network mounts), or the
    // directory cannot be opened (the output's own checks then report that), the run goes
    // on unlocked.
    explicit directory_lock(const std::string& dir);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

    const tagcache::convert::maybe_failure& error() const { return error_; }

  private:
    int fd_ = -1;
    tagcache::convert::maybe_failure error_;
};

}  // namespace program
