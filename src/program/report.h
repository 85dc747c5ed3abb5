// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// How quelmar prints a failure and its notices: its own lines begin with the program's
// name; the fixed last lines that scripts read stand as they are.

#include <string>

#include "convert/failure.h"

namespace program {

// The prefix of every line that quelmar writes in its own words.
inline constexpr const char* program_prefix = "quelmar: ";

// "quelmar: TEXT" and a newline: a cause, a hint or a notice as printed.
std::string cause_line(const std::string& text);

// The failure as printed: its causes, then its message, each line ending in a newline.
std::string printed_text(const tagcache::convert::failure& f);

// printed_text(f) on standard error.
void report(const tagcache::convert::failure& f);

}  // namespace program
