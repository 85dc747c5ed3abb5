// SPDX-License-Identifier: GPL-2.0-or-later
// The heap made ready for a large load: reserved from 1 MiB on, and the huge-page advice
// reaches a range of the heap for a large database, and not for one past the guard.

#include <cstdlib>
#include <fstream>
#include <string>

#include <malloc.h>

#include <gtest/gtest.h>

#include "load/huge_heap.h"
#include "scratch.h"

namespace {

// Whether a mapping of this process carries the huge-page advice (VmFlags "hg").
bool some_mapping_advised()
{
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);)
        if (line.starts_with("VmFlags:") && (line + " ").find(" hg ") != std::string::npos)
            return true;
    return false;
}

// In a child of its own, with the run's heap setting: exits 1 when the reservation for a
// database of `bytes` left the advice on the heap, else 0.
[[noreturn]] void reserve_and_report(unsigned long long bytes)
{
    program::reuse_heap();
    if (some_mapping_advised())
        std::_Exit(2);
    program::reserve_huge_heap(bytes);
    std::_Exit(some_mapping_advised() ? 1 : 0);
}

// In a child of its own, with the run's heap setting: exits 1 when the reservation for a
// database of `bytes` extended the heap, else 0. Counted by mallinfo2, not by the break:
// where the break cannot grow (under qemu-user 10) glibc extends the heap by a mapping.
[[noreturn]] void reserve_and_report_growth(unsigned long long bytes)
{
    program::reuse_heap();
    const std::size_t before = mallinfo2().arena;
    program::reserve_huge_heap(bytes);
    std::_Exit(mallinfo2().arena - before >= bytes ? 1 : 0);
}

// Takes `block` as used, so that the compiler keeps the allocation that made it.
void* kept(void* block)
{
    asm volatile("" : : "r"(block) : "memory");
    return block;
}

// In a child of its own: the run's heap setting around a reservation for 8 MiB, checked
// with mallinfo2. Exits 0 when all holds, else the number of the first check that failed.
[[noreturn]] void check_heap_setting()
{
    program::reuse_heap();
    const struct mallinfo2 start = mallinfo2();
    // A block of a mebibyte comes from the heap, not a mapping of its own.
    void* block = kept(std::malloc(1u << 20));
    if (mallinfo2().hblkhd != start.hblkhd)
        std::_Exit(3);
    std::free(block);
    program::reserve_huge_heap(8u << 20);
    const struct mallinfo2 reserved = mallinfo2();
    // The heap grew by the reservation, and the reservation went back to it, free.
    if (reserved.arena < start.arena + (16u << 20))
        std::_Exit(4);
    if (reserved.uordblks > start.uordblks + (1u << 20))
        std::_Exit(5);
    // Mappings are back on: a block past heap_block_limit, more than the free top holds,
    // gets one of its own.
    void* huge = kept(std::malloc(std::size_t{64} << 20));
    if (mallinfo2().hblkhd <= reserved.hblkhd)
        std::_Exit(6);
    std::free(huge);
    std::_Exit(0);
}

}  // namespace

// The heap setting itself: blocks up to heap_block_limit from the heap, the reservation
// freed into it, and mappings allowed again once it is made.
TEST(HugeHeapDeathTest, TheHeapSettingHoldsAroundTheReservation)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has a heap of its own";
#endif
    EXPECT_EXIT(check_heap_setting(), ::testing::ExitedWithCode(0), "");
}

// The reservation starts at 1 MiB: below it the pages saved do not pay for the call.
TEST(HugeHeapDeathTest, ReservesOnlyFromOneMebibyte)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has a heap of its own";
#endif
    EXPECT_EXIT(reserve_and_report_growth(900u << 10), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(reserve_and_report_growth(1u << 20), ::testing::ExitedWithCode(1), "");
}

TEST(HugeHeapDeathTest, AdvisesTheHeapOnlyForADatabaseInItsRange)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has a heap of its own";
#endif
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "the kernel has no transparent huge pages";
    if (const char* name = emulator())
        GTEST_SKIP() << "under " << name
                     << ", whose own memory carries the huge-page advice before any reservation";
    // 64 MiB: advised (where the kernel takes the advice at all). Over the 512 MiB guard:
    // left alone. (Under 1 MiB the range would hold no whole huge page to advise.)
    EXPECT_EXIT(reserve_and_report(64ull << 20), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(reserve_and_report(600ull << 20), ::testing::ExitedWithCode(0), "");
}
