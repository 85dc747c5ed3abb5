// SPDX-License-Identifier: GPL-2.0-or-later
// The stream writer for the header and the header itself.

#include "format/byte_order.h"

namespace tagcache {

int put_u32(std::FILE* out, std::uint32_t value, byte_order order)
{
    unsigned char b[4];
    put_u32(b, value, order);
    return static_cast<int>(std::fwrite(b, sizeof b, 1, out));
}

bool finish_header(std::FILE* out, std::uint32_t magic, std::uint32_t entry_count, byte_order order)
{
    if (std::fseek(out, 0, SEEK_END) != 0)
        return false;
    long length = std::ftell(out);
    if (length < 0 || std::fseek(out, 0, SEEK_SET) != 0)
        return false;
    // A seek past the end writes nothing: a file with an empty body is still 0 bytes long
    // here, and the header about to be written makes it 12.
    constexpr auto header = static_cast<long>(header_size);
    if (length < header)
        length = header;
    const auto data_size = static_cast<std::uint32_t>(length - header);
    return put_u32(out, magic, order) == 1 && put_u32(out, data_size, order) == 1 &&
           put_u32(out, entry_count, order) == 1;
}

}  // namespace tagcache
