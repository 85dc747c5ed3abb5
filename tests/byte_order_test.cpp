// SPDX-License-Identifier: GPL-2.0-or-later
// The integer writers and the header, with the bytes written out.

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "scratch.h"

using tagcache::put_u16;
using tagcache::put_u32;
constexpr auto little = tagcache::byte_order::little;
constexpr auto big = tagcache::byte_order::big;

struct writer_case {
    // Becomes the suffix of the test's name through the generator below, so it must be unique in
    // the table and hold only letters and digits.
    const char* name;
    // Sizes the buffer and picks the writer: 2 calls put_u16, anything else put_u32, so a row must
    // use 2 or 4.
    int width;
    std::uint32_t value;
    tagcache::byte_order order;
    bytes expected;
};
class Writer : public ::testing::TestWithParam<writer_case> {};

TEST_P(Writer, LaysOutBytesInTheGivenOrder)
{
    const writer_case& c = GetParam();
    bytes laid_out(static_cast<std::size_t>(c.width));
    if (c.width == 2)
        put_u16(laid_out.data(), c.value, c.order);
    else
        put_u32(laid_out.data(), c.value, c.order);
    EXPECT_EQ(laid_out, c.expected);
}

// Values wider than the field keep their low bits: 0xABCD1234 at width 2 leaves 0x1234, stored
// little-endian as 34 12.
INSTANTIATE_TEST_SUITE_P(
    Values, Writer,
    ::testing::Values(
        writer_case{"U16Little", 2, 0x1234, little, {0x34, 0x12}},
        writer_case{"U16Big", 2, 0x1234, big, {0x12, 0x34}},
        writer_case{"U16MinusOneKeepsLow16Bits", 2, static_cast<std::uint32_t>(-1), little, {0xFF, 0xFF}},
        writer_case{"U16DropsHighBits", 2, 0xABCD1234, little, {0x34, 0x12}},
        writer_case{"U32MagicLittle", 4, 0x54434806, little, {0x06, 0x48, 0x43, 0x54}},
        writer_case{"U32MagicBig", 4, 0x54434806, big, {0x54, 0x43, 0x48, 0x06}},
        writer_case{"U32AllBytesDiffer", 4, 0x01020304, little, {0x04, 0x03, 0x02, 0x01}}),
    [](const auto& i) { return std::string(i.param.name); });

struct header_case {
    const char* name;
    std::size_t body;
    tagcache::byte_order order;
    // The 12 header bytes alone; the test appends the untouched filler itself.
    bytes expected;
};
class Header : public ::testing::TestWithParam<header_case> {};

TEST_P(Header, HoldsMagicBodyLengthAndEntryCount)
{
    const header_case& c = GetParam();
    bytes room(16, 0xAA);  // the header must leave what follows it alone
    // The count 0x0203 has two different low bytes, so a wrong order shows: 03 02 00 00
    // little-endian, 00 00 02 03 big-endian.
    tagcache::put_header(room.data(), 0x54434806, static_cast<std::uint32_t>(c.body), 0x0203, c.order);
    // 12 expected bytes plus 4 of filler match the 16 of the room, so a write past the header
    // fails the comparison.
    EXPECT_EQ(room, c.expected + bytes(4, 0xAA));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Header,
    ::testing::Values(
        header_case{"EmptyBodyMakesTwelveBytesWithDataSizeZero",
                    0,
                    little,
                    {0x06, 0x48, 0x43, 0x54, 0, 0, 0, 0, 0x03, 0x02, 0, 0}},
        header_case{"FortyByteBody", 40, little, {0x06, 0x48, 0x43, 0x54, 40, 0, 0, 0, 0x03, 0x02, 0, 0}},
        header_case{"BigEndian", 40, big, {0x54, 0x43, 0x48, 0x06, 0, 0, 0, 40, 0, 0, 0x02, 0x03}}),
    [](const auto& i) { return std::string(i.param.name); });
