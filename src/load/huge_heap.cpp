// SPDX-License-Identifier: GPL-2.0-or-later
// The run's heap setting and the huge-page heap for a large load (see huge_heap.h).

#include "load/huge_heap.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>

namespace program {

namespace {

// glibc's own default for M_MMAP_MAX, put back after the reservation.
constexpr int default_mmap_max = 65536;

}  // namespace

void reuse_heap()
{
    // A fixed threshold also ends glibc's adjustment of it, which would otherwise start
    // at 128 KiB.
    mallopt(M_MMAP_THRESHOLD, heap_block_limit);
}

void reserve_huge_heap(unsigned long long database_bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr unsigned long long from = 1ull << 20;
    constexpr std::uintptr_t huge_page = 2u << 20;
    // libgpod's first allocation is its copy of the whole file, read in full: it lands in
    // this range and fills its first half, whatever the database holds; its records follow
    // (a track-heavy database fills about twice its size in all, a playlist-heavy one
    // barely more than its size). What is never touched of the range is never resident, so
    // a range of twice the size costs at most one partly filled huge page.
    const unsigned long long reserve = 2 * database_bytes;
    // Kept in the heap once freed below: glibc gives the free top of the heap back to the
    // system only when it grows past this threshold, and would return the range at once.
    // The threshold is an int.
    const unsigned long long trim_threshold = 2 * reserve;
    if (database_bytes < from || database_bytes > INT_MAX / 4 || trim_threshold > INT_MAX)
        return;
    if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold)) != 1)
        return;
    // A block this large extends the heap by its size in one step; only its first and last
    // pages are touched, by the allocator's own headers. Past heap_block_limit it would get
    // a mapping of its own, gone again at the free: mappings are off while it is taken.
    mallopt(M_MMAP_MAX, 0);
    void* block = std::malloc(static_cast<std::size_t>(reserve));  // under INT_MAX, checked above
    mallopt(M_MMAP_MAX, default_mmap_max);
    if (!block)
        return;
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t start = (first + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (first + static_cast<std::uintptr_t>(reserve)) & ~(huge_page - 1);
    // A kernel without transparent huge pages refuses the advice: the heap stays as it is.
    if (end > start)
        madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    std::free(block);
#else
    (void)database_bytes;
#endif
}

}  // namespace program
