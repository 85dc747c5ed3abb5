// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A failed step of a run, as a value: the line that scripts read, and the lines above it
// that say why and what to do next. The command line prints it once.

#include <optional>
#include <string>
#include <vector>

namespace tagcache {

struct failure {
    // Printed first, each as "quelmar: LINE": a hint that follows from the cause, then the
    // cause itself, so the cause stands directly above `message`.
    std::vector<std::string> causes;
    std::string message;  // the last line, without its newline ("error writing NAME")
};

// What a step returns: nothing when it succeeded.
using outcome = std::optional<failure>;

// "NAME in DIR", DIR absolute: where the user finds the file `path` names.
std::string located(const std::string& path);

// "error writing NAME", caused by `what` ("writing NAME.tmp in DIR") failing with
// `error_number` (0: no system reason known).
failure write_failure(const std::string& name, const std::string& what, int error_number);

// "error opening NAME for output", caused by `cause`.
failure output_failure(const std::string& name, std::string cause);

// What a file of mode `mode` that is neither a regular file nor a link is: "a directory",
// "a FIFO", "a socket", "a device".
const char* file_type(unsigned mode);

// What stands at `path` when it is not a regular file: "a directory stands there", and so
// on; the system's reason when it cannot be looked at; "" for a regular file or nothing.
std::string in_the_way(const std::string& path);

// The failure on standard error: its causes, then its message.
void report(const failure& f);

}  // namespace tagcache
