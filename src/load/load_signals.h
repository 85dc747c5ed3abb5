// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The load guard's handlers and what they read: the state that load_guard sets while it
// lives (its prepared texts, its limits, what an ending removes), and the handlers, which
// can only write a prepared text and end. Only load_guard.cpp and load_signals.cpp use it.

#include <csignal>
#include <cstddef>
#include <string_view>

#include "load/load_guard.h"
#include "os/signal_end.h"
#include "os/stop_frame.h"

namespace program::load_signals {

constexpr std::size_t fatal_count = std::size(fatal_signals);

// The load's endings other than a stop (its stop frame has that line), by their slot: one
// per fatal signal, one per fatal signal in quelmar's own code, then the two limits and the
// allocation that failed.
enum : std::size_t {
    own_crash = fatal_count,
    too_slow = own_crash + fatal_count,
    too_large,
    unaddressable,
    ending_count
};

// The whole of standard error for the ending at `slot`: `text`, kept by the guard while it
// lives; an empty one for none.
void set_ending(std::size_t slot, std::string_view text);

// The limits while a guard lives, and the previous tick's reading: the rate at which the
// load fills memory.
extern volatile long long cpu_limit_ns;
extern volatile long resident_limit_pages;
extern volatile int statm_fd;
extern volatile long long last_tick_ns;
extern volatile long last_tick_pages;

// Set by note_glib_message: the fatal signal that follows is GLib's end of the process;
// GLib freed an error record that libgpod set over another.
extern volatile std::sig_atomic_t allocation_failed;
extern volatile std::sig_atomic_t record_overwritten;

// The resident pages now, from the statm file open at statm_fd.
long resident_pages();

// The handlers: a fatal signal, a tick of the load's CPU time.
extern "C" void load_crashed(int signal_number);
extern "C" void load_tick(int);

}  // namespace program::load_signals
