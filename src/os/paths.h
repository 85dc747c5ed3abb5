// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Paths split, made absolute and copied: all of the project's path handling, in one place.

#include <string>
#include <string_view>

namespace tagcache::os {

// What comes after the last '/' of `path` (all of it when it has none).
std::string name_of(std::string_view path);

// The folder that holds `path`: what comes before its last '/', without the slashes that
// end it; "." for a bare name, "/" for a name at the root.
std::string folder_of(std::string_view path);

// `dir` made absolute and normal, without a trailing '/': how messages name a folder.
std::string absolute_folder(const std::string& dir);

// The current directory, absolute. Where it was removed (or its device unmounted lazily),
// the path it had, as the kernel still knows it; "." when even that cannot be told.
std::string current_directory();

// Whether the folder `dir` is gone: no longer reachable by its absolute path (removed, or
// its device unmounted), though a process may still stand in it.
bool folder_gone(const std::string& dir);

// A copy of the regular file `from` at the new name `to`: 0, or the reason (an errno
// value) it could not be made.
int copy_file(const std::string& from, const std::string& to);

// Flushes the folder `dir` itself to the device, so that the names just changed in it are
// there when the run ends. A file system that cannot sync a directory (EINVAL, ENOTSUP)
// stores names as it writes them, and is no failure. Returns 0 or the reason it failed.
int sync_folder(const std::string& dir);

}  // namespace tagcache::os
