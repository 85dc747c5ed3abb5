// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Invariants that guard memory, checked in every build.

#include <cassert>

namespace tagcache {

// `holds`, which the code around it makes true. A debug build stops where it is false; a
// release build goes on to the caller's way out instead of writing outside a buffer. The
// branch it adds is predicted taken and costs nothing measurable.
[[gnu::always_inline]] inline bool always(bool holds)
{
    assert(holds);
    return __builtin_expect(holds, 1);
}

}  // namespace tagcache
