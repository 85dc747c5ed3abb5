// SPDX-License-Identifier: GPL-2.0-or-later
// The integer writers and the header, with the bytes written out.

#include <gtest/gtest.h>

#include "format/byte_order.h"
#include "scratch.h"

using tagcache::put_u16;
using tagcache::put_u32;
constexpr auto little = tagcache::byte_order::little;
constexpr auto big = tagcache::byte_order::big;

struct writer_case {
    const char* name;
    int width;
    std::uint32_t value;
    tagcache::byte_order order;
    bytes expected;
};
class Writer : public ::testing::TestWithParam<writer_case> {};

// The entries are laid out in memory; the header goes to the stream: both ways agree.
TEST_P(Writer, LaysOutBytesInTheGivenOrder)
{
    const writer_case& c = GetParam();
    bytes laid_out(static_cast<std::size_t>(c.width));
    if (c.width == 2)
        put_u16(laid_out.data(), c.value, c.order);
    else
        put_u32(laid_out.data(), c.value, c.order);
    EXPECT_EQ(laid_out, c.expected);
    if (c.width == 4) {
        scratch_stream s;
        EXPECT_EQ(put_u32(s.get(), c.value, c.order), 1);
        EXPECT_EQ(s.contents(), c.expected);
    }
}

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

TEST(Writer, ReportsAFailedWrite)
{
    scratch_dir dir;
    write_file(dir / "f", {});
    tagcache::file_ptr read_only(std::fopen((dir / "f").c_str(), "rb"));  // refuses every fwrite
    EXPECT_EQ(put_u32(read_only.get(), 1, little), 0);
}

struct header_case {
    const char* name;
    std::size_t body;
    tagcache::byte_order order;
    bytes expected;
};
class Header : public ::testing::TestWithParam<header_case> {};

TEST_P(Header, IsWrittenLastOverTheFirstTwelveBytes)
{
    const header_case& c = GetParam();
    scratch_stream s;
    ASSERT_EQ(std::fseek(s.get(), 12, SEEK_SET), 0);
    const bytes body(c.body, 0xAA);
    if (!body.empty()) {
        ASSERT_EQ(std::fwrite(body.data(), body.size(), 1, s.get()), 1u);
    }
    ASSERT_TRUE(tagcache::finish_header(s.get(), 0x54434806, 0x0203, c.order));
    EXPECT_EQ(s.contents(), c.expected + body);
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

TEST(Header, ReportsAFailedWrite)
{
    scratch_dir dir;
    write_file(dir / "f", bytes(20, 0));
    tagcache::file_ptr read_only(std::fopen((dir / "f").c_str(), "rb"));
    EXPECT_FALSE(tagcache::finish_header(read_only.get(), 0x54434806, 0, little));
}
