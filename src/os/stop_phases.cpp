// SPDX-License-Identifier: GPL-2.0-or-later
// The stop signals' table, its one handler, and the phases that take the signals for it.

#include "os/stop_phases.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tagcache::os {

namespace {

stop_row rows[run_phase_count] = {};
// The phase the run is in, or -1 for none: its row is what a stop does.
volatile std::sig_atomic_t current_phase = -1;

// The signal may have interrupted malloc, holding the allocator's lock, and a sanitizer's
// interceptor of unlink or write could take it again: those go straight to the kernel.
void remove_paths_of(const stop_row& row)
{
    for (const char* volatile const& file : row.files)
        if (const char* path = file)
            syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (const char* folder = row.folder)
        syscall(SYS_unlinkat, AT_FDCWD, folder, AT_REMOVEDIR);
}

extern "C" void stopped_in_phase(int signal_number)
{
    const int phase = current_phase;
    if (phase >= 0 && phase < static_cast<int>(run_phase_count)) {
        const stop_row& row = rows[phase];
        remove_paths_of(row);
        const auto state = static_cast<std::size_t>(row.state);
        for (std::size_t i = 0; i < std::size(stop_signals); ++i)
            if (const char* text = state < stop_states ? row.lines[i][state] : nullptr;
                stop_signals[i] == signal_number && text)
                write_prepared(std::string_view(text, row.lengths[i][state]));
    }
    end_by_signal(signal_number);
}

}  // namespace

void remove_stop_paths(run_phase phase)
{
    remove_paths_of(rows[static_cast<int>(phase)]);
}

stop_row& clear_stop_row(run_phase phase)
{
    stop_row& row = rows[static_cast<int>(phase)];
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        for (std::size_t state = 0; state < stop_states; ++state)
            row.lines[i][state] = nullptr;
    row.state = 0;
    for (const char* volatile& file : row.files)
        file = nullptr;
    row.folder = nullptr;
    return row;
}

void prepare_stop_line(stop_row& row, std::size_t index, std::size_t state, std::string& storage,
                       std::string line)
{
    // The handler reads the old text or the new one, never one being replaced.
    row.lines[index][state] = nullptr;
    storage = std::move(line);
    row.lengths[index][state] = storage.size();
    row.lines[index][state] = storage.c_str();
}

stop_phase::stop_phase(run_phase phase) : previous_phase_(current_phase)
{
    current_phase = static_cast<int>(phase);
    struct sigaction action = {};
    action.sa_handler = stopped_in_phase;
    // On the load's own stack where one is set: libgpod may have overflowed its own.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int s : stop_signals)
        sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
        if (sigaction(stop_signals[i], nullptr, &old_[i]) != 0) {
            failed_signal_ = stop_signals[i];
            return;
        }
        if (ignores(old_[i]))
            continue;
        if (sigaction(stop_signals[i], &action, nullptr) != 0) {
            failed_signal_ = stop_signals[i];
            return;
        }
        taken_[i] = true;
    }
}

void stop_phase::move_to(run_phase phase)
{
    current_phase = static_cast<int>(phase);
}

bool stop_phase::leave(int outer_state)
{
    if (left_)
        return true;
    left_ = true;
    bool done = true;
    const int saved = errno;
    for (std::size_t i = std::size(stop_signals); i-- > 0;)
        if (taken_[i])
            done = sigaction(stop_signals[i], &old_[i], nullptr) == 0 && done;
    if (previous_phase_ >= 0 && outer_state >= 0)
        rows[previous_phase_].state = outer_state;
    current_phase = previous_phase_;
    errno = saved;
    return done;
}

stop_phase::~stop_phase()
{
    leave();
}

}  // namespace tagcache::os
