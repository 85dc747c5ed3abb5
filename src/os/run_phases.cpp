// SPDX-License-Identifier: GPL-2.0-or-later
// The table of the run's endings by phase, the stop signals' one handler, the end from
// another handler, and the phases that take the stop signals.

#include "os/run_phases.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tagcache::os {

namespace {

phase_row rows[run_phase_count] = {};
// The phase the run is in, or -1 for none: its row is what a stop does.
volatile std::sig_atomic_t current_phase = -1;

// The signal may have interrupted malloc, holding the allocator's lock, and a sanitizer's
// interceptor of unlink or write could take it again: those go straight to the kernel.
void remove_paths_of(const phase_row& row)
{
    for (const char* volatile const& file : row.files)
        if (const char* path = file)
            syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (const char* folder = row.folder)
        syscall(SYS_unlinkat, AT_FDCWD, folder, AT_REMOVEDIR);
}

extern "C" QUELMAR_HANDLER_CODE void stopped_in_phase(int signal_number)
{
    const int phase = current_phase;
    if (phase >= 0 && phase < static_cast<int>(run_phase_count)) {
        const phase_row& row = rows[phase];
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

QUELMAR_HANDLER_CODE void end_phase(run_phase phase, std::size_t slot, int status)
{
    const phase_row& row = rows[static_cast<int>(phase)];
    remove_paths_of(row);
    if (const char* text = slot < phase_endings ? row.endings[slot] : nullptr)
        write_prepared(std::string_view(text, row.ending_lengths[slot]));
    syscall(SYS_exit_group, status);
    _exit(status);  // not reached
}

phase_row& clear_phase_row(run_phase phase)
{
    phase_row& row = rows[static_cast<int>(phase)];
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        for (std::size_t state = 0; state < stop_states; ++state)
            row.lines[i][state] = nullptr;
    row.state = 0;
    for (const char* volatile& file : row.files)
        file = nullptr;
    row.folder = nullptr;
    for (const char* volatile& text : row.endings)
        text = nullptr;
    return row;
}

namespace {

// The handlers read the old text or the new one, never one being replaced.
void prepare(const char* volatile& text, volatile std::size_t& length, std::string& storage, std::string line)
{
    text = nullptr;
    storage = std::move(line);
    length = storage.size();
    text = storage.c_str();
}

}  // namespace

void prepare_stop_line(phase_row& row, std::size_t index, std::size_t state, std::string& storage,
                       std::string line)
{
    prepare(row.lines[index][state], row.lengths[index][state], storage, std::move(line));
}

void prepare_ending(phase_row& row, std::size_t slot, std::string& storage, std::string text)
{
    if (slot < phase_endings)
        prepare(row.endings[slot], row.ending_lengths[slot], storage, std::move(text));
}

entered_phase::entered_phase(run_phase phase) : previous_phase_(current_phase)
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

void entered_phase::move_to(run_phase phase)
{
    current_phase = static_cast<int>(phase);
}

bool entered_phase::leave(int outer_state)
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

entered_phase::~entered_phase()
{
    leave();
}

}  // namespace tagcache::os
