// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a stop signal (SIGINT, SIGTERM, SIGHUP) does, held by the code it stops: a frame
// names the files and the folder that a stop removes and the line it then writes, by a
// state of its owner's. Frames nest: entering one makes it the one a stop reads, and
// leaving it makes the frame before current again. The one handler can only unlink, write
// and end, so a frame's owner prepares its lines and paths beforehand; the frame keeps them
// while it lives.

#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>

#include "os/signal_end.h"
#include "os/taken_handlers.h"

namespace tagcache::os {

// The stop signals' one handler, which reads the current frame.
extern "C" void stopped_in_frame(int signal_number);

class stop_frame {
  public:
    // The most states a frame's owner tells apart, and the most files a stop removes (a
    // staged cache's seven).
    static constexpr std::size_t most_states = 4;
    static constexpr std::size_t most_files = 7;

    stop_frame() = default;
    // Left, if entered.
    ~stop_frame();
    stop_frame(const stop_frame&) = delete;
    stop_frame& operator=(const stop_frame&) = delete;

    // The line of a stop in `state`, for each stop signal: `prefix`, "stopped by SIGINT"
    // (the signal's own name), `rest` and a newline.
    void set_line(std::size_t state, std::string_view prefix, std::string_view rest);
    // The state whose line a stop writes; 0 at first.
    void set_state(std::size_t state) { state_ = static_cast<std::sig_atomic_t>(state); }
    std::size_t state() const { return static_cast<std::size_t>(state_); }
    // A stop removes the file `path` ("" for none) at `slot`, then the folder, before its
    // line.
    void remove_on_stop(std::size_t slot, const std::string& path);
    void remove_folder_on_stop(const std::string& path);

    // Makes this the frame a stop reads, and takes the stop signals for the handler, each
    // but one that is ignored (nohup, a background job). 0, or the signal whose handler
    // could not be read or set (errno tells why): the frame is current all the same, and
    // the signals taken before it stay taken until it is left.
    int enter();
    // Makes the frame before current again, in `outer_state` (-1: as it was), and puts
    // back what each signal had. Returns whether every handler was put back.
    bool leave(int outer_state = -1);

    // Removes what the current frame names, its files and then its folder, straight through
    // the kernel. Safe in a signal handler.
    static void remove_named_paths();

  private:
    static constexpr std::size_t signal_count = std::size(stop_signals);

    // A handler reads the old pointer or the new one, never a string being replaced.
    const char* volatile lines_[signal_count][most_states] = {};
    volatile std::size_t lengths_[signal_count][most_states] = {};
    volatile std::sig_atomic_t state_ = 0;
    const char* volatile files_[most_files] = {};
    const char* volatile folder_ = nullptr;
    std::string line_texts_[signal_count][most_states];
    std::string file_paths_[most_files];
    std::string folder_path_;

    stop_frame* previous_ = nullptr;
    bool entered_ = false;
    taken_handlers handlers_;

    friend void stopped_in_frame(int);
};

// The run's other endings (a crash, a limit), from another handler: what the current frame
// names is removed, then `line` written, and the process exits with `status`. Safe in a
// signal handler.
[[noreturn]] void end_in_frame(std::string_view line, int status);

}  // namespace tagcache::os
