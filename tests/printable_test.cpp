// SPDX-License-Identifier: GPL-2.0-or-later
// Text made safe for a terminal: every control byte escaped, and the escapes unambiguous.

#include <string>

#include <gtest/gtest.h>

#include "format/printable.h"

TEST(Printable, EscapesEveryControlByteAndTheBackslash)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text: 0-9 ~", "plain text: 0-9 ~"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"\xc3\xa9t\xc3\xa9 \x80\xff", "\xc3\xa9t\xc3\xa9 \x80\xff"},  // bytes from 0x80 up pass
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagcache::printable(c.in), c.out) << c.out;
}
