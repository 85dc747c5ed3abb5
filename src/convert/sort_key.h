// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Machine words loaded from bytes, for the converter's sort keys and hashes: never for
// what goes into a file (format/byte_order.h writes those).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tagcache::convert {

// The first min(left, 8) bytes at `p` as a big-endian word, zero-padded: integer order of
// such words is the unsigned-byte order of the bytes (the sort keys).
inline std::uint64_t big_endian_word(const unsigned char* p, std::size_t left)
{
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, p, left < 8 ? left : 8);
    return std::endian::native == std::endian::big ? bytes : __builtin_bswap64(bytes);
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

}  // namespace tagcache::convert
