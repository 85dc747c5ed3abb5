// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Integer writers and readers in a byte order given by name, and the common 12-byte file
// header of every tag cache file. One technique for every width and direction: the bytes
// copied, then swapped when the order is not the machine's.

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/format.h"

namespace tagcache {

namespace detail {

// Whether `order` is not the machine's own, so the bytes must be swapped.
constexpr bool swapped(byte_order order)
{
    return (order == byte_order::little) != (std::endian::native == std::endian::little);
}

}  // namespace detail

// Puts the low 16 bits of `value` at out[0..1]: how entries are laid out in memory.
inline void put_u16(unsigned char* out, std::uint32_t value, byte_order order)
{
    const auto v = static_cast<std::uint16_t>(value);
    const std::uint16_t bytes = detail::swapped(order) ? __builtin_bswap16(v) : v;
    std::memcpy(out, &bytes, 2);
}

// Puts `value` at out[0..3].
inline void put_u32(unsigned char* out, std::uint32_t value, byte_order order)
{
    const std::uint32_t bytes = detail::swapped(order) ? __builtin_bswap32(value) : value;
    std::memcpy(out, &bytes, 4);
}

// The counterparts of put_u16/put_u32: the value of in[0..1] or in[0..3] in the given order.
inline std::uint32_t get_u16(const unsigned char* in, byte_order order)
{
    std::uint16_t bytes;
    std::memcpy(&bytes, in, 2);
    return detail::swapped(order) ? __builtin_bswap16(bytes) : bytes;
}

inline std::uint32_t get_u32(const unsigned char* in, byte_order order)
{
    std::uint32_t bytes;
    std::memcpy(&bytes, in, 4);
    return detail::swapped(order) ? __builtin_bswap32(bytes) : bytes;
}

// Lays out the file header at out[0..11]: magic, data size (the bytes that follow the
// header) and entry count. Written before the body, so that a file goes out front to back
// in one pass: some devices lose what is written behind a seek.
inline void put_header(unsigned char* out, std::uint32_t magic, std::uint32_t data_size,
                       std::uint32_t entry_count, byte_order order)
{
    put_u32(out + header_magic_offset, magic, order);
    put_u32(out + header_data_size_offset, data_size, order);
    put_u32(out + header_entry_count_offset, entry_count, order);
}

}  // namespace tagcache
