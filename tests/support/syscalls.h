// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls that the fault tests trace and fail with strace, named so that strace
// selects them on every architecture Debian builds: arm64 has no rename, unlink or link,
// only renameat, unlinkat and linkat; 32-bit machines look a name up with statx or fstatat64 and read a
// file system's room with statfs64; posix_fadvise is fadvise64_64 there (arm_fadvise64_64
// on armhf), and sync_file_range is sync_file_range2 on armhf.
#pragma once

#include <string>
#include <string_view>

namespace syscalls {

// strace's sets (-e trace=SET, -e inject=SET:...): a class or a regular expression each.
inline const std::string rename = "/^rename(at2?)?$";
inline const std::string link = "/^link(at)?$";
// How libstdc++ copies a file's bytes: copy_file_range, else sendfile (sendfile64 on 32-bit).
inline const std::string copy_data = "/^(copy_file_range|sendfile(64)?)$";
inline const std::string unlink = "/^unlink(at)?$";
inline const std::string lookup = "%%stat";  // stat, lstat, fstatat, statx and their variants
inline const std::string statfs = "%statfs";
inline const std::string fadvise = "/fadvise64";
inline const std::string sync_file_range = "/^sync_file_range2?$";

// A traced line's call by the name it has on x86-64 ("renameat2(...)" is "rename"). The
// calls named here take their path arguments in the same order in either form, so a
// line's quoted names mean the same whatever its call is named.
inline std::string plain_call(const std::string& line)
{
    const std::string_view call = std::string_view(line).substr(0, line.find('('));
    if (call == "renameat" || call == "renameat2")
        return "rename";
    if (call == "unlinkat")
        return "unlink";
    if (call == "fadvise64_64" || call == "arm_fadvise64_64")
        return "fadvise64";
    if (call == "sync_file_range2")
        return "sync_file_range";
    return std::string(call);
}

}  // namespace syscalls
