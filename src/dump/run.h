// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// quelmar-dump [--check] [--header] [DIR]: checks the tag cache in DIR (the current
// directory when absent) and prints the library it holds, one line per master index entry.

namespace dump {

// The whole run; its exit status: 0 a whole cache (and its output written), 1 a failure,
// 2 a usage error.
int run(int argc, char** argv);

}  // namespace dump
