// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Integer writers and readers in an explicit byte order, and the common 12-byte file header
// of every tag cache file. The byte order is an argument everywhere: nonzero selects
// little-endian (least significant byte first), zero big-endian.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tagcache/format.h"

namespace tagcache {

// Puts the low 16 bits of `value` at out[0..1]: how entries are laid out in memory.
inline void put_u16(unsigned char* out, std::uint32_t value, int order)
{
    const auto v = static_cast<std::uint16_t>(value);
    const std::uint16_t bytes =
        (order != 0) == (std::endian::native == std::endian::little) ? v : __builtin_bswap16(v);
    std::memcpy(out, &bytes, 2);
}

// Puts `value` at out[0..3].
inline void put_u32(unsigned char* out, std::uint32_t value, int order)
{
    const std::uint32_t bytes =
        (order != 0) == (std::endian::native == std::endian::little) ? value : __builtin_bswap32(value);
    std::memcpy(out, &bytes, 4);
}

// The counterparts of put_u16/put_u32: the value of in[0..1] or in[0..3] in the given order.
inline std::uint32_t get_u16(const unsigned char* in, int order)
{
    return order ? std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8
                 : std::uint32_t{in[1]} | std::uint32_t{in[0]} << 8;
}

inline std::uint32_t get_u32(const unsigned char* in, int order)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t{in[i]} << (8 * (order ? i : 3 - i));
    return value;
}

// The 8 or 4 bytes at `p`, at any alignment, in the machine's own order: for hashing and
// comparing words in memory, never for what goes into a file.
inline std::uint64_t load_native_u64(const void* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline std::uint32_t load_native_u32(const void* p)
{
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// Writes `value` to the stream as one 4-byte item. Returns 1 when all four bytes went
// out, 0 otherwise.
int put_u32(std::FILE* out, std::uint32_t value, int order);

// Completes a file whose body was written from offset 12 on: seeks to the end to take the
// length, then writes magic, data size (length - 12) and `entry_count` at offset 0.
// Leaves the stream positioned after the header. Returns false when a seek, tell or write
// failed.
bool finish_header(std::FILE* out, std::uint32_t magic, std::uint32_t entry_count, int order);

}  // namespace tagcache
