// SPDX-License-Identifier: GPL-2.0-or-later
// Path handling: by hand where it is plain string work, std::filesystem where it is not.

#include "os/paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace tagcache::os {

std::string name_of(std::string_view path)
{
    const std::size_t last = path.rfind('/');
    return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::string folder_of(std::string_view path)
{
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos)
        return ".";
    const std::size_t end = path.find_last_not_of('/', last);
    return end == std::string_view::npos ? "/" : std::string(path.substr(0, end + 1));
}

std::string absolute_folder(const std::string& dir)
{
    std::error_code ignored;
    std::string path = std::filesystem::absolute(dir, ignored).lexically_normal().string();
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? "." : path;
}

std::string current_directory()
{
    std::string cwd(256, '\0');
    while (!getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            return ".";
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd;
}

int copy_file(const std::string& from, const std::string& to)
{
    std::error_code failed;
    if (std::filesystem::copy_file(from, to, failed) && !failed)
        return 0;
    return failed ? failed.value() : EIO;
}

int sync_folder(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int reason = fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP ? 0 : errno;
    close(fd);
    return reason;
}

}  // namespace tagcache::os
