// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The command line: the banner, the argument, the load, and the exit status.

namespace program {

// The whole conversion: argv[1] is the iTunesDB; the seven tag cache files are written to
// the current directory. Returns the exit status: 0 when all seven were written, 1 on any
// failure, after printing on standard error what failed and why. In a build without
// QUELMAR_FREE_AT_EXIT a successful run does not return: it flushes the standard streams
// and ends the process with status 0, leaving the database for the system to take back.
int run(int argc, char** argv);

}  // namespace program
