#pragma once
// Runs a built program in a folder of the test's choosing and captures what it prints.

#include <string>
#include <vector>

struct run_result {
    int status;  // the exit status, or 128 + the signal that ended the program
    std::string out, err;
};

struct run_options {
    std::string cwd;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
};

// Runs `program` with `args` (argv[1] on) in `cwd`. Captures go through pipes, so nothing
// but the program's own files appears in `cwd`.
run_result run_binary(const std::string& program, const std::vector<std::string>& args,
                      const run_options& options);
