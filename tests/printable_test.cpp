// SPDX-License-Identifier: GPL-2.0-or-later
// Text made safe for a terminal: every control character (C0 and C1) and every byte that is
// not UTF-8 escaped, and the escapes unambiguous.

#include <string>

#include <gtest/gtest.h>

#include "common/printable.h"

TEST(Printable, EscapesEveryControlCharacterEveryByteNotUtf8AndTheBackslash)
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
        // Well-formed UTF-8 passes, from U+00A0 up: two, three and four bytes, the last of each length.
        {"\xc3\xa9t\xc3\xa9 \xc2\xa0", "\xc3\xa9t\xc3\xa9 \xc2\xa0"},
        {"\xdf\xbf \xe2\x82\xac \xef\xbf\xbf \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf",
         "\xdf\xbf \xe2\x82\xac \xef\xbf\xbf \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf"},
        // The C1 controls: the one-character CSI, NEL, and both ends of the range.
        {"\xc2\x9b"
         "31m red",
         "\\xc2\\x9b31m red"},
        {"a\xc2\x85"
         "b \xc2\x80\xc2\x9f",
         "a\\xc2\\x85b \\xc2\\x80\\xc2\\x9f"},
        // Not UTF-8: a lone continuation or lead byte, a cut sequence, overlong forms, a
        // surrogate, past U+10FFFF, bytes that never occur. Each byte alone; what follows
        // a bad byte is read afresh.
        {"\x80\xff", "\\x80\\xff"},
        {"\xc3t", "\\xc3t"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\x80 \xc1\xbf \xe0\x9f\xbf \xf0\x8f\xbf\xbf",
         "\\xc0\\x80 \\xc1\\xbf \\xe0\\x9f\\xbf \\xf0\\x8f\\xbf\\xbf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80 \xf5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},
        {"\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagcache::printable(c.in), c.out) << c.out;
}
