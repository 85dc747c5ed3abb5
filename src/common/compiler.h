// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the code asks of the compiler, said once: forced inlining, branch
// expectations, prefetching, and the invariant check of every build.

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// GCC takes a function whose only effect is a prefetch for a function without effects
// and, at -O2 and above, drops the calls to it. Every helper that only prefetches is
// therefore always inlined; its prefetch instructions then stand in the caller's loop.
#define QUELMAR_ALWAYS_INLINE [[gnu::always_inline]] inline

namespace tagcache {

// `holds`, which the code around it makes true. A debug build stops where it is false; a
// release build goes on to the caller's way out instead of reading or writing outside a
// buffer. The branch it adds is predicted taken and costs nothing measurable.
QUELMAR_ALWAYS_INLINE bool invariant(bool holds)
{
    assert(holds);
    return __builtin_expect(holds, 1);
}

// The end of a run whose own logic broke an invariant that guards memory: `line` on
// standard error, then abort, in every build.
[[noreturn]] inline void broken_invariant(const char* line)
{
    std::fputs(line, stderr);
    std::abort();
}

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
