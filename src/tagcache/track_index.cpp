// SPDX-License-Identifier: GPL-2.0-or-later
#include "tagcache/track_index.h"

#include <new>

namespace tagcache {

// Records start uninitialized; a zero count still allocates one, so null means failure.
record_block allocate_records(std::size_t count)
{
    return record_block(new (std::nothrow) track_index_record[count == 0 ? 1 : count]);
}

}  // namespace tagcache
