// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Whether a cache at an iPod's root is older than the library it was written from.

#include <string>

namespace dump {

// What was changed, of the iTunesDB of the iPod at whose root DIR stands (DIR/../
// iPod_Control/iTunes/) and the play-count files that libgpod reads beside it, after the
// cache's master index, to the nanosecond: the user synced, or played on the iPod, and did
// not run quelmar again, and the player shows the old library. "" when none was.
std::string stale(const char* dir);

}  // namespace dump
