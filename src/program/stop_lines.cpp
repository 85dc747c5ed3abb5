// SPDX-License-Identifier: GPL-2.0-or-later
// The run's own stop lines, prepared before any signal can come.

#include "program/stop_lines.h"

#include "convert/staged_cache.h"
#include "program/report.h"

namespace program {

namespace {

using tagcache::convert::staged_cache;

// The frame's state before the load; after it, where the last staged cache left the folder.
constexpr std::size_t before_load = 3;
static_assert(before_load < tagcache::os::stop_frame::most_states);

}  // namespace

stop_lines::stop_lines()
{
    frame_.set_line(before_load, program_prefix,
                    " before the database was loaded: nothing was written; the previous cache is unchanged");
    // The first two say that no staged file need ever have existed.
    frame_.set_line(0, program_prefix,
                    ": no file of the cache was replaced; the previous cache is unchanged");
    for (std::size_t state = 1; state < before_load; ++state)
        frame_.set_line(state, program_prefix,
                        std::string(": ") + staged_cache::state_line(static_cast<int>(state)));
    frame_.set_state(before_load);
    frame_.enter();
}

void stop_lines::remove_before_load(const std::string& path)
{
    frame_.remove_on_stop(0, path);
}

void stop_lines::loaded()
{
    frame_.set_state(0);
    frame_.remove_on_stop(0, "");
}

}  // namespace program
