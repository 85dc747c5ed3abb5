// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Runs a built program in a folder of the test's choosing and captures what it prints.

#include <string>
#include <vector>

struct run_result {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out, err;
    long peak_kib;       // the program's peak resident memory (of this child alone, from wait4)
    double cpu_seconds;  // the CPU time it used, user and system (from wait4)
};

struct run_options {
    std::string cwd;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ at its default; -1: none
    // Runs the program as `wrapper... program args...` (strace, say), in place of
    // QUELMAR_TEST_WRAPPER.
    std::vector<std::string> wrapper;
    // Standard output goes to this file instead of a pipe (so that a tracer can pick its
    // writes out by path, or to reach /dev/full); a regular file is read back into `out`.
    std::string stdout_path;
    bool stdout_closed = false;    // standard output is a pipe whose reading end is closed
    std::vector<std::string> env;  // "NAME=VALUE" entries added to the environment, or replacing
    // Run as root, the program runs as nobody (user and group 65534, no other groups), so
    // that file permissions apply to it; `program` and `cwd` must be open to that user.
    bool as_nobody = false;
};

// The user and group the program runs as under `as_nobody`.
inline constexpr unsigned nobody_id = 65534;

// Runs `program` with `args` (argv[1] on) in `cwd`, with SIGPIPE and SIGXFSZ at their
// defaults, as in a user's shell. Captures go through pipes, so nothing but the program's
// own files appears in `cwd`.
run_result run_binary(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options);
