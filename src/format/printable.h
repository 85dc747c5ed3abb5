// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Text from a database or a cache, made safe to print on a terminal: no byte of it can move
// the cursor, set a title or clear the screen.

#include <string>
#include <string_view>

namespace tagcache {

// `text` with every control byte (0x00-0x1F and 0x7F) escaped: tab, newline, carriage
// return as \t \n \r, the others as \xHH (two lower-case hex digits), and a backslash as
// \\ so that the escaping reads back unambiguously. Bytes from 0x80 up pass as they are
// (UTF-8).
std::string printable(std::string_view text);

}  // namespace tagcache
