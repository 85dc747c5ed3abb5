// SPDX-License-Identifier: GPL-2.0-or-later
// A failure and a notice as quelmar prints them.

#include "program/report.h"

#include <cstdio>

namespace program {

std::string cause_line(const std::string& text)
{
    return program_prefix + text + "\n";
}

std::string printed_text(const tagcache::convert::failure& f)
{
    return tagcache::convert::printed_text(f, program_prefix);
}

void report(const tagcache::convert::failure& f)
{
    const std::string text = printed_text(f);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace program
