// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Asking for memory ahead of its use, the one compiler quirk of the converter explained
// once: GCC takes a function whose only effect is a prefetch for a function without
// effects and, at -O2 and above, drops the calls to it. Every helper that only prefetches
// is therefore always inlined; its prefetch instructions then stand in the caller's loop.

#define QUELMAR_ALWAYS_INLINE [[gnu::always_inline]] inline

namespace tagcache {

// For reading. A prefetch never faults, so a null or stale address is harmless.
QUELMAR_ALWAYS_INLINE void prefetch(const void* address)
{
    __builtin_prefetch(address);
}

// For writing.
QUELMAR_ALWAYS_INLINE void prefetch_for_write(const void* address)
{
    __builtin_prefetch(address, 1);
}

}  // namespace tagcache
