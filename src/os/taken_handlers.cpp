// SPDX-License-Identifier: GPL-2.0-or-later
// Handlers taken and put back.

#include "os/taken_handlers.h"

#include <cerrno>

namespace tagcache::os {

bool taken_handlers::take(int signal_number, void (*handler)(int), int flags, bool unless_ignored)
{
    if (count_ == capacity) {
        errno = ENOSPC;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigfillset(&action.sa_mask);
    taken t{signal_number, {}};
    // Read before anything is set, so an ignored signal never has the handler, even briefly.
    if (sigaction(signal_number, nullptr, &t.old) != 0)
        return false;
    if (unless_ignored && ignores(t.old))
        return true;
    if (sigaction(signal_number, &action, nullptr) != 0)
        return false;
    // Recorded only once set: put_back() leaves failed and ignored signals alone.
    taken_[count_++] = t;
    return true;
}

bool taken_handlers::put_back()
{
    const int saved = errno;
    bool done = true;
    while (count_ > 0) {
        // Newest first, so a signal taken twice ends with what it had before the first take.
        const taken& t = taken_[--count_];
        // The call precedes `&& done`, so it still runs after an earlier failure.
        done = sigaction(t.number, &t.old, nullptr) == 0 && done;
    }
    errno = saved;
    return done;
}

}  // namespace tagcache::os
