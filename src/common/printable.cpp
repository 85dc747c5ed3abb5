// SPDX-License-Identifier: GPL-2.0-or-later
// Escaping control characters and bytes that are not UTF-8, for a terminal.

#include "common/printable.h"

#include <cstddef>

namespace tagcache {

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` (Unicode's table 3-7: no
// overlong form, no surrogate, nothing past U+10FFFF), or 0 when it starts none.
std::size_t sequence_length(std::string_view text)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continues = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < text.size() && at(i) >= low && at(i) <= high;
    };
    const unsigned char lead = at(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continues(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

void escape(std::string& out, unsigned char byte)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

}  // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t n = sequence_length(text.substr(i));
            // U+0080-U+009F, the C1 controls (CSI among them), are C2 80 to C2 9F.
            const bool c1 = n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            if (n == 0 || c1) {
                for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k)
                    escape(out, static_cast<unsigned char>(text[i + k]));
                i += n == 0 ? 1 : n;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                escape(out, byte);
            else
                out += c;
        }
        ++i;
    }
    return out;
}

}  // namespace tagcache
