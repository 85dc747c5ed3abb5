// SPDX-License-Identifier: GPL-2.0-or-later
// Failures as values, and the one place that prints them.

#include "convert/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace tagcache {

std::string located(const std::string& path)
{
    std::error_code ignored;
    const std::filesystem::path p(path);
    std::filesystem::path dir = std::filesystem::absolute(p, ignored).parent_path();
    return p.filename().string() + " in " + (dir.empty() ? std::string(".") : dir.string());
}

failure write_failure(const std::string& name, const std::string& what, int error_number)
{
    failure f{{}, "error writing " + name};
    f.causes.push_back(error_number ? what + ": " + std::strerror(error_number) : what + " failed");
    return f;
}

failure output_failure(const std::string& name, std::string cause)
{
    return failure{{std::move(cause)}, "error opening " + name + " for output"};
}

std::string in_the_way(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))
        return "";
    if (S_ISDIR(info.st_mode))
        return "a directory stands there";
    if (S_ISFIFO(info.st_mode))
        return "a FIFO stands there";
    if (S_ISSOCK(info.st_mode))
        return "a socket stands there";
    return "a device stands there";
}

void report(const failure& f)
{
    for (const std::string& cause : f.causes)
        std::fprintf(stderr, "quelmar: %s\n", cause.c_str());
    std::fprintf(stderr, "%s\n", f.message.c_str());
}

}  // namespace tagcache
