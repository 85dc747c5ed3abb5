// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Where on an iPod a firmware reads a tag cache: from its own folder, hidden at the iPod's
// root beside iPod_Control. What the converter and the dump say of a folder elsewhere.

#include <string>

namespace tagcache {

// For an absolute `dir` that is an iPod's root (it holds iPod_Control) or lies inside
// iPod_Control, where no firmware reads a cache: "is the iPod's root: the firmware reads its
// cache from its own folder; run quelmar in the hidden folder of the firmware at the iPod's
// root, next to iPod_Control", or "is inside iPod_Control: ...", ending in ": FOLDER" when
// the firmware's folder is the one hidden folder at the root (escaped, as printable makes
// it). "" for any other folder.
std::string misplaced_folder(const std::string& dir);

}  // namespace tagcache
