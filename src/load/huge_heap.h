// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The run's heap: reused across the load and the conversion, and for a large load reserved
// in one step and marked for huge pages.

namespace program {

// The largest block a run takes from the system with a mapping of its own only when the
// heap's free top cannot hold it: glibc's ceiling for the threshold (32 MiB with 64-bit
// words).
inline constexpr int heap_block_limit = 32 << 20;

// The run's heap setting, made once before anything is allocated. libgpod reads the whole
// database file into one block and frees it when the load is done. Taken from the heap
// instead of a mapping of its own, that block's pages stay with the process and the
// converter's own allocations reuse them, instead of faulting in fresh pages (thousands of
// faults for a large library). The peak stays libgpod's.
// A block of heap_block_limit or more that the heap's free top cannot hold (the top that
// reserve_huge_heap leaves holds the file's copy) gets a fresh mapping: a damaged string
// length that claims gigabytes is then reserved and never touched. From the heap, calloc
// would clear it whenever it reuses freed memory at its start, making it all resident.
void reuse_heap();

// A large library's load faults in tens of thousands of 4 KiB pages, and the kernel's work
// on them (the faults, clearing each page) is a third of a large run. Before such a load
// the heap is extended in one step by twice the file's size, and that range is marked for
// transparent huge pages: the kernel then backs it with 2 MiB pages, one fault each. With
// the run's heap reuse (reuse_heap), libgpod's copy of the file and its records all come
// from this heap. The copy fills the range's first half;
// what the records leave untouched of the rest is never resident, so the peak grows by at
// most one partly filled huge page.
// It does nothing when the system's setting is "never" (madvise then only marks the range)
// and gains nothing over the plain program when it is "always" (every heap gets huge pages
// anyway); it helps where the setting is "madvise", as on many distributions. Below about
// 1 MiB the pages saved do not pay for the call.
void reserve_huge_heap(unsigned long long database_bytes);

}  // namespace program
