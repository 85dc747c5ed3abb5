// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A failed step of a run, as a value: the line that scripts read, and the lines above it
// that say why and what to do next. The program prints it once (program/report.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagcache::convert {

struct failure {
    // What the last line is: one of the fixed lines that scripts read ("error writing
    // NAME", "usage: ..."), printed as it stands, or the program's own words for a step
    // that has no fixed line, printed with the prefix like a cause.
    enum class last_line { fixed, own };

    // Printed first, each with the prefix: a hint that follows from the cause, then the
    // cause itself, so the cause stands directly above `message`.
    std::vector<std::string> causes;
    std::string message;  // the last line, without its newline ("error writing NAME")
    last_line kind = last_line::fixed;
    int reason = 0;  // the system's error number behind it, where one is (write_failure)
};

// The fixed last lines, each built here alone, so that scripts read the same words from
// every step:
// "error writing NAME", after `causes`.
failure error_writing(const std::string& name, std::vector<std::string> causes);
// "error opening PATH", PATH escaped for the terminal (printable), after `causes`: a
// database or argument that cannot be read.
failure error_opening(const std::string& path, std::vector<std::string> causes);

// A failure whose last line is the program's own: "STEP: REASON" for the system's reason
// `error_number`.
failure system_failure(const std::string& step, int error_number);

// What a step returns: nothing when it succeeded.
using maybe_failure = std::optional<failure>;

// The failure as printed by a program whose own lines begin with `prefix` ("quelmar: "):
// each cause after the prefix, then the message (after the prefix too where it is the
// program's own words), each line ending in a newline.
std::string printed_text(const failure& f, std::string_view prefix);

// "NAME in DIR", DIR absolute: where the user finds the file `path` names.
std::string located(const std::string& path);

// The hint above a cause whose reason is EROFS: what a read-only iPod needs.
inline constexpr const char* read_only_hint =
    "the iPod is mounted read-only, often after an unplug without eject: unmount it, let fsck repair it, "
    "mount it again";

// "error writing NAME", caused by `what` ("writing NAME.tmp in DIR") failing with
// `error_number` (0: no system reason known); EROFS adds read_only_hint above it (a FAT
// file system turns read-only on an error it finds).
failure write_failure(const std::string& name, const std::string& what, int error_number);

// "the device has N KiB free; the new cache needs M KiB": the cause of a cache that does
// not fit, however the device reported it.
std::string space_cause(unsigned long long free_bytes, unsigned long long needed_bytes);
// The hint above a failed write on a file system that counts no blocks (the FUSE FAT
// driver), which tells nothing of its room: "the device may be full: ... (N KiB were still
// to be written); free space on it and run again".
std::string uncounted_space_hint(unsigned long long left_bytes);

// "error opening NAME for output", caused by `cause`.
failure output_failure(const std::string& name, std::string cause);

// What a file of mode `mode` that is neither a regular file nor a link is: "a directory",
// "a FIFO", "a socket", "a device".
const char* file_type(unsigned mode);

// What stands at `path` when it is not a regular file: "a directory stands there", and so
// on; the system's reason when it cannot be looked at; "" for a regular file or nothing.
std::string in_the_way(const std::string& path);

}  // namespace tagcache::convert
