// SPDX-License-Identifier: GPL-2.0-or-later
// The run's own stop lines, prepared before any signal can come, and their handler, which
// can only write one of them and end the run by the signal.

#include "program/stop_lines.h"

#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "convert/staged_cache.h"
#include "os/signal_end.h"
#include "program/report.h"

namespace program {

namespace {

namespace os = tagcache::os;
constexpr std::size_t stop_count = std::size(os::stop_signals);

using tagcache::convert::staged_cache;

// By slot: before the load, then after it by staged_cache::ended_state() (0, 1, 2). The
// last two say what the staged cache's own lines say of those states; the first two, that
// no staged file need ever have existed.
constexpr std::size_t slot_count = 4;
std::string slot_text(std::size_t slot)
{
    if (slot == 0)
        return " before the database was loaded: nothing was written; the previous cache is unchanged";
    if (slot == 1)
        return ": no file of the cache was replaced; the previous cache is unchanged";
    return std::string(": ") + staged_cache::state_line(static_cast<int>(slot - 1));
}

const char* volatile texts[stop_count][slot_count] = {};
volatile std::size_t lengths[stop_count][slot_count] = {};
volatile std::sig_atomic_t loaded_yet = 0;
const char* volatile probe = nullptr;

extern "C" void stopped(int signal_number)
{
    if (const char* path = probe; path && !loaded_yet)
        syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    const std::size_t slot = loaded_yet ? 1 + static_cast<std::size_t>(staged_cache::ended_state()) : 0;
    for (std::size_t i = 0; i < stop_count; ++i)
        if (const char* text = texts[i][slot]; os::stop_signals[i] == signal_number && text)
            os::write_prepared(std::string_view(text, lengths[i][slot]));
    os::end_by_signal(signal_number);
}

}  // namespace

stop_lines::stop_lines()
{
    lines_.reserve(stop_count * slot_count);
    for (std::size_t i = 0; i < stop_count; ++i)
        for (std::size_t slot = 0; slot < slot_count; ++slot) {
            lines_.push_back(cause_line(std::string("stopped by SIG") + sigabbrev_np(os::stop_signals[i]) +
                                        slot_text(slot)));
            lengths[i][slot] = lines_.back().size();
            texts[i][slot] = lines_.back().c_str();
        }
    loaded_yet = 0;
    struct sigaction action = {};
    action.sa_handler = stopped;
    sigemptyset(&action.sa_mask);
    for (const int s : os::stop_signals)
        sigaddset(&action.sa_mask, s);
    for (const int s : os::stop_signals) {
        taken_signal taken{s, {}};
        // A signal whose handler cannot be read or set keeps what it had: the run goes on
        // without this line, as before.
        if (sigaction(s, nullptr, &taken.old) != 0 || os::ignores(taken.old))
            continue;
        if (sigaction(s, &action, nullptr) == 0)
            taken_.push_back(taken);
    }
}

stop_lines::~stop_lines()
{
    for (auto taken = taken_.rbegin(); taken != taken_.rend(); ++taken)
        sigaction(taken->number, &taken->old, nullptr);
    for (auto& row : texts)
        for (const char* volatile& text : row)
            text = nullptr;
    probe = nullptr;
}

void stop_lines::remove_before_load(const std::string& path)
{
    probe = nullptr;
    probe_ = path;
    probe = probe_.c_str();
}

void stop_lines::loaded()
{
    loaded_yet = 1;
    probe = nullptr;
}

}  // namespace program
