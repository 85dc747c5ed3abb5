// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Handlers set for a while and put back: what each signal had is kept as it was taken, and
// put back in the reverse order. Every signal is blocked while a handler set here runs.

#include <csignal>
#include <cstddef>

namespace tagcache::os {

// Whether `action` ignores its signal: one ignored when the run began (nohup, a background
// job) stays ignored, so no handler of the run replaces it.
inline bool ignores(const struct sigaction& action)
{
    return action.sa_handler == SIG_IGN && (action.sa_flags & SA_SIGINFO) == 0;
}

class taken_handlers {
  public:
    // The most signals one set takes: the load's six fatal signals and its timer's.
    static constexpr std::size_t capacity = 8;

    // `handler` with `flags` for `signal_number`; with `unless_ignored`, a signal that is
    // ignored now keeps that. False when its handler could not be read or set (errno says
    // why), or the set is full.
    bool take(int signal_number, void (*handler)(int), int flags, bool unless_ignored = false);

    // Puts back what each taken signal had, the last taken first, errno as it was; true
    // when every one was put back. A second call does nothing.
    bool put_back();

  private:
    struct taken {
        int number;
        struct sigaction old;
    };
    taken taken_[capacity] = {};
    std::size_t count_ = 0;
};

}  // namespace tagcache::os
