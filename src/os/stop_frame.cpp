// SPDX-License-Identifier: GPL-2.0-or-later
// The stop frames, the stop signals' one handler and the end from another handler.

#include "os/stop_frame.h"

#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tagcache::os {

namespace {

// The frame a stop reads, or none. Lock-free, so a handler may read it.
std::atomic<stop_frame*> current{nullptr};
static_assert(std::atomic<stop_frame*>::is_always_lock_free);

void prepare(const char* volatile& text, std::string& storage, std::string value)
{
    text = nullptr;
    storage = std::move(value);
    text = storage.empty() ? nullptr : storage.c_str();
}

}  // namespace

// The signal may have interrupted malloc, holding the allocator's lock, and a sanitizer's
// interceptor of unlink or write could take it again: those go straight to the kernel.
QUELMAR_HANDLER_CODE void stop_frame::remove_named_paths()
{
    const stop_frame* frame = current.load();
    if (!frame)
        return;
    for (const char* volatile const& file : frame->files_)
        if (const char* path = file)
            syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (const char* folder = frame->folder_)
        syscall(SYS_unlinkat, AT_FDCWD, folder, AT_REMOVEDIR);
}

extern "C" QUELMAR_HANDLER_CODE void stopped_in_frame(int signal_number)
{
    stop_frame::remove_named_paths();
    if (const stop_frame* frame = current.load()) {
        const auto state = static_cast<std::size_t>(frame->state_);
        for (std::size_t i = 0; i < stop_frame::signal_count; ++i)
            if (const char* text = state < stop_frame::most_states ? frame->lines_[i][state] : nullptr;
                stop_signals[i] == signal_number && text)
                write_prepared(std::string_view(text, frame->lengths_[i][state]));
    }
    end_by_signal(signal_number);
}

QUELMAR_HANDLER_CODE void end_in_frame(std::string_view line, int status)
{
    stop_frame::remove_named_paths();
    write_prepared(line);
    syscall(SYS_exit_group, status);
    _exit(status);  // not reached
}

void stop_frame::set_line(std::size_t state, std::string_view prefix, std::string_view rest)
{
    if (state >= most_states)
        return;
    for (std::size_t i = 0; i < signal_count; ++i) {
        std::string line(prefix);
        line.append("stopped by SIG").append(sigabbrev_np(stop_signals[i])).append(rest).append("\n");
        lines_[i][state] = nullptr;
        lengths_[i][state] = line.size();
        prepare(lines_[i][state], line_texts_[i][state], std::move(line));
    }
}

void stop_frame::remove_on_stop(std::size_t slot, const std::string& path)
{
    if (slot < most_files)
        prepare(files_[slot], file_paths_[slot], path);
}

void stop_frame::remove_folder_on_stop(const std::string& path)
{
    prepare(folder_, folder_path_, path);
}

int stop_frame::enter()
{
    if (entered_)
        return 0;
    entered_ = true;
    previous_ = current.load();
    current.store(this);
    // On the load's own stack where one is set: libgpod may have overflowed its own.
    for (const int s : stop_signals)
        if (!handlers_.take(s, stopped_in_frame, SA_ONSTACK, true))
            return s;
    return 0;
}

bool stop_frame::leave(int outer_state)
{
    if (!entered_)
        return true;
    entered_ = false;
    const bool done = handlers_.put_back();
    if (previous_ && outer_state >= 0)
        previous_->set_state(static_cast<std::size_t>(outer_state));
    current.store(previous_);
    return done;
}

stop_frame::~stop_frame()
{
    leave();
}

}  // namespace tagcache::os
