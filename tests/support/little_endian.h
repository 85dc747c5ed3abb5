// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Little-endian fields read by hand, byte by byte, for the tests and the plain oracle:
// never through the converter's own readers, which they check.

#include <cstddef>
#include <cstdint>

inline std::uint32_t u16le_at(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}

inline std::uint32_t u32le_at(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
