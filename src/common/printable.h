// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Text from a database or a cache, made safe to print on a terminal: no byte of it can move
// the cursor, set a title or clear the screen.

#include <string>
#include <string_view>

namespace tagcache {

// `text` with every control character escaped: tab, newline, carriage return as \t \n \r,
// the other C0 bytes (0x00-0x1F) and 0x7F as \xHH (two lower-case hex digits), the C1
// controls (U+0080-U+009F, which a terminal may act on as the C0 escape sequences) as
// their two UTF-8 bytes, each \xHH, and every byte that is not part of well-formed UTF-8
// as \xHH too; a backslash as \\, so that the escaping reads back unambiguously. Every
// other UTF-8 character passes as it is.
std::string printable(std::string_view text);

}  // namespace tagcache
