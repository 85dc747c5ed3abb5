// SPDX-License-Identifier: GPL-2.0-or-later
// The load guard's handlers, which can only write a prepared text and end, and the state
// they read; the marks that quelmar's own code and GLib's messages leave for them.

#include "load/load_signals.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace program {

namespace load_signals {

namespace os = tagcache::os;

namespace {

// How many own_code live: a fatal signal in the load is then quelmar's.
volatile std::sig_atomic_t own_depth = 0;

// By slot, as set_ending sets them: a handler reads the old pointer or the new one.
const char* volatile ending_texts[ending_count] = {};
volatile std::size_t ending_lengths[ending_count] = {};

}  // namespace

volatile long long cpu_limit_ns = 0;
volatile long resident_limit_pages = 0;
volatile int statm_fd = -1;
volatile long long last_tick_ns = 0;
volatile long last_tick_pages = 0;
volatile std::sig_atomic_t allocation_failed = 0;
volatile std::sig_atomic_t record_overwritten = 0;

// The handlers below may have interrupted malloc inside libgpod, holding the allocator's
// lock. A sanitizer intercepts library calls (write, read, strlen, _exit, clock_gettime)
// and may take that lock inside its interceptor, which would then wait for ever: the
// handlers' every call goes straight to the kernel (os/signal_end.h).
long resident_pages()
{
    return os::resident_pages(statm_fd);
}

void set_ending(std::size_t slot, std::string_view text)
{
    ending_texts[slot] = nullptr;
    ending_lengths[slot] = text.size();
    ending_texts[slot] = text.empty() ? nullptr : text.data();
}

namespace {

// No output file exists yet: what the load made goes (its stop frame names it,
// remove_on_end), then the line of the ending, then status 1.
[[noreturn]] QUELMAR_HANDLER_CODE void refuse_load(std::size_t slot)
{
    const char* text = ending_texts[slot];
    os::end_in_frame(text ? std::string_view(text, ending_lengths[slot]) : std::string_view(), 1);
}

}  // namespace

extern "C" QUELMAR_HANDLER_CODE void load_crashed(int signal_number)
{
    if (allocation_failed)
        refuse_load(unaddressable);
    std::size_t i = 0;
    while (i + 1 < fatal_count && fatal_signals[i] != signal_number)
        ++i;
    refuse_load(own_depth > 0 ? own_crash + i : i);
}

// Every tick of the load's CPU time: past either limit the load is refused. The next tick
// comes sooner while memory fills fast (next_tick_us); glibc's setitimer is the system
// call alone, with no lock to take.
extern "C" QUELMAR_HANDLER_CODE void load_tick(int)
{
    const int saved = errno;
    const long long now = os::cpu_clock_ns();
    if (now >= cpu_limit_ns)
        refuse_load(too_slow);
    const long pages = resident_pages();
    if (pages > resident_limit_pages)
        refuse_load(too_large);
    if (pages >= 0) {
        itimerval next{};
        next.it_interval.tv_usec = load_guard::tick_us;
        next.it_value.tv_usec =
            next_tick_us(pages, resident_limit_pages, pages - last_tick_pages, (now - last_tick_ns) / 1000);
        last_tick_ns = now;
        last_tick_pages = pages;
        setitimer(ITIMER_PROF, &next, nullptr);
    }
    errno = saved;
}

}  // namespace load_signals

using namespace load_signals;

void note_glib_message(GLogLevelFlags level, const char* message)
{
    if ((level & G_LOG_LEVEL_ERROR) && message && std::strstr(message, "failed to allocate"))
        allocation_failed = 1;
    if (message && std::strstr(message, "GError set over the top of a previous GError"))
        record_overwritten = 1;
}

own_code::own_code()
{
    own_depth = own_depth + 1;
}

own_code::~own_code()
{
    own_depth = own_depth - 1;
}

bool error_record_overwritten()
{
    return record_overwritten != 0;
}

}  // namespace program
