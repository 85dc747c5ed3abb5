// SPDX-License-Identifier: GPL-2.0-or-later
// Failures as values, and the one place that prints them.

#include "convert/failure.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "common/printable.h"
#include "os/paths.h"

namespace tagcache::convert {

std::string located(const std::string& path)
{
    // The folder comes out already escaped, so passing the result through printable again would
    // double its backslashes.
    return os::name_of(path) + " in " + printable(os::absolute_folder(os::folder_of(path)));
}

failure error_writing(const std::string& name, std::vector<std::string> causes)
{
    return failure{std::move(causes), "error writing " + name};
}

failure error_opening(const std::string& path, std::vector<std::string> causes)
{
    return failure{std::move(causes), "error opening " + printable(path)};
}

failure write_failure(const std::string& name, const std::string& what, int error_number)
{
    failure f = error_writing(name, {});
    if (error_number == EROFS)
        f.causes.push_back(read_only_hint);
    // For 0, strerror would describe no error at all, so the line ends in "failed" instead.
    f.causes.push_back(error_number ? what + ": " + std::strerror(error_number) : what + " failed");
    f.reason = error_number;
    return f;
}

std::string space_cause(unsigned long long free_bytes, unsigned long long needed_bytes)
{
    // Needed space is rounded up and free space down, so a shortage under 1 KiB still shows: 1500
    // bytes free against 1600 needed reads 1 KiB and 2 KiB.
    const auto kib = [](unsigned long long bytes) { return std::to_string((bytes + 1023) / 1024); };
    return "the device has " + std::to_string(free_bytes / 1024) + " KiB free; the new cache needs " +
           kib(needed_bytes) + " KiB";
}

std::string uncounted_space_hint(unsigned long long left_bytes)
{
    return "the device may be full: its file system tells no free space, so it was not checked before "
           "writing (" +
           std::to_string((left_bytes + 1023) / 1024) +
           " KiB were still to be written); free space on it and run again";
}

failure output_failure(const std::string& name, std::string cause)
{
    return failure{{std::move(cause)}, "error opening " + name + " for output"};
}

const char* file_type(unsigned mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    // Whatever the tests above did not match ends here, a regular file or a link too, so callers
    // rule those out first, as in_the_way does.
    return "a device";
}

std::string in_the_way(const std::string& path)
{
    struct stat info = {};
    // lstat looks at a link itself, so one whose target is gone still counts as a link and gives
    // "". An error other than ENOENT comes back as text, since something may stand there unseen.
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
        return "";
    return std::string(file_type(info.st_mode)) + " stands there";
}

std::string printed_text(const failure& f, std::string_view prefix)
{
    std::string text;
    const auto line = [&](const std::string& words) { text.append(prefix).append(words).append("\n"); };
    for (const std::string& cause : f.causes)
        line(cause);
    // A fixed line goes out without the prefix, so that scripts can match it whole.
    if (f.kind == failure::last_line::own)
        line(f.message);
    else
        text.append(f.message).append("\n");
    return text;
}

failure system_failure(const std::string& step, int error_number)
{
    // The error number survives only in the message: `reason` stays 0 here, unlike in
    // write_failure.
    return failure{{}, step + ": " + std::strerror(error_number), failure::last_line::own};
}

}  // namespace tagcache::convert
