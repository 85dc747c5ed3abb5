// SPDX-License-Identifier: GPL-2.0-or-later
// The run's own stop lines, prepared before any signal can come, in the rows of the phases
// before and after the load.

#include "program/stop_lines.h"

#include <cstring>

#include "convert/staged_cache.h"
#include "program/report.h"

namespace program {

namespace {

namespace os = tagcache::os;
constexpr std::size_t stop_count = std::size(os::stop_signals);

using tagcache::convert::staged_cache;

// After "stopped by SIGINT", before the load; then after it, by where the last staged cache
// left the folder (0, 1, 2, in staged_cache::state_line's words for the last two). The
// first two say that no staged file need ever have existed.
std::string after_signal(bool loaded, std::size_t state)
{
    if (!loaded)
        return " before the database was loaded: nothing was written; the previous cache is unchanged";
    if (state == 0)
        return ": no file of the cache was replaced; the previous cache is unchanged";
    return std::string(": ") + staged_cache::state_line(static_cast<int>(state));
}

}  // namespace

stop_lines::stop_lines()
    : before_(os::clear_phase_row(os::run_phase::before_load)),
      after_(os::clear_phase_row(os::run_phase::after_load))
{
    for (std::size_t i = 0; i < stop_count; ++i) {
        const std::string stopped = std::string("stopped by SIG") + sigabbrev_np(os::stop_signals[i]);
        os::prepare_stop_line(before_, i, 0, lines_[i][0], cause_line(stopped + after_signal(false, 0)));
        for (std::size_t state = 0; state < os::stop_states; ++state)
            os::prepare_stop_line(after_, i, state, lines_[i][1 + state],
                                  cause_line(stopped + after_signal(true, state)));
    }
    // A signal whose handler cannot be read or set keeps what it had: the run goes on
    // without this line, as before.
    phase_.emplace(os::run_phase::before_load);
}

void stop_lines::remove_before_load(const std::string& path)
{
    before_.files[0] = nullptr;
    probe_ = path;
    before_.files[0] = probe_.c_str();
}

void stop_lines::loaded()
{
    before_.files[0] = nullptr;
    phase_->move_to(os::run_phase::after_load);
}

}  // namespace program
