// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a run tells the user without changing its outcome: arguments it does not use, a
// current directory where the player will not look, a library without tracks. Each is
// one line for standard error, without the "quelmar: " that notice() adds.

#include <string>

#include "convert/failure.h"

namespace program {

// Prints "quelmar: LINE" on standard error.
void notice(const std::string& line);

// An empty first argument ("the database's path is empty"), or an option given first
// (an argument that begins with '-' and names nothing): quelmar takes none, and the hint
// names the database among the other arguments, when one is given. Ends the run with
// "error opening ARG".
tagcache::convert::maybe_failure misread_arguments(int argc, char** argv);

// For arguments after the first: which are ignored, and where the cache goes instead ("").
std::string ignored_arguments(int argc, char** argv, const std::string& cwd);

// For a database that stands in an iPod's tree (.../iPod_Control/iTunes/iTunesDB) while the
// current directory is on another file system: the cache would not reach the iPod ("").
// A database copied elsewhere says nothing: converting a copy is fair.
std::string other_device(const char* database_path, const std::string& cwd);

// For a current directory that is an iPod's root (it holds iPod_Control) or lies inside
// iPod_Control, where the firmware does not read a cache (""). It names the firmware's
// folder when that is the one hidden folder at the iPod's root.
std::string misplaced_cache(const std::string& cwd);

}  // namespace program
