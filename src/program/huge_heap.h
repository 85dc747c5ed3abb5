// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The heap made ready for a large load: reserved in one step and marked for huge pages.

namespace program {

// A large library's load faults in tens of thousands of 4 KiB pages, and the kernel's work
// on them (the faults, clearing each page) is a third of a large run. Before such a load
// the heap is extended in one step by twice the file's size, and that range is marked for
// transparent huge pages: the kernel then backs it with 2 MiB pages, one fault each. With
// the run's heap reuse (no mappings of their own for large blocks), libgpod's copy of the
// file and its records all come from this heap. The copy fills the range's first half;
// what the records leave untouched of the rest is never resident, so the peak grows by at
// most one partly filled huge page.
// It does nothing when the system's setting is "never" (madvise then only marks the range)
// and gains nothing over the plain program when it is "always" (every heap gets huge pages
// anyway); it helps where the setting is "madvise", as on many distributions. Below about
// 1 MiB the pages saved do not pay for the call.
void reserve_huge_heap(unsigned long long database_bytes);

}  // namespace program
