// SPDX-License-Identifier: GPL-2.0-or-later
// Path handling: by hand where it is plain string work, std::filesystem where it is not.

#include "os/paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fd_io.h"

namespace tagcache::os {

// Splits paths as plain strings without touching the disk, and asks the system for absolute
// folders, the current directory and file copies, reporting failure by return value.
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
    // Steps back over a run of slashes: "/a//b" has its last at 3, the search stops at 1, and "/a"
    // remains. With nothing but slashes before the name, the answer is the root.
    const std::size_t end = path.find_last_not_of('/', last);
    return end == std::string_view::npos ? "/" : std::string(path.substr(0, end + 1));
}

std::string absolute_folder(const std::string& dir)
{
    const std::filesystem::path given(dir);
    std::string path = (given.is_absolute() ? given : std::filesystem::path(current_directory()) / given)
                           .lexically_normal()
                           .string();
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.empty() ? "." : path;
}

std::string current_directory()
{
    std::string cwd(256, '\0');
    while (!getcwd(cwd.data(), cwd.size())) {
        if (errno == ERANGE) {
            cwd.resize(cwd.size() * 2);
            continue;
        }
        // getcwd fails for a folder that was removed: the kernel's link still names it,
        // with " (deleted)" after.
        std::string link(4096, '\0');
        const ssize_t n = readlink("/proc/self/cwd", link.data(), link.size());
        if (n <= 0 || link[0] != '/')
            return ".";
        link.resize(static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (link.ends_with(deleted))
            link.resize(link.size() - deleted.size());
        return link;
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd;
}

bool folder_gone(const std::string& dir)
{
    const std::string path = absolute_folder(dir);
    struct stat info = {};
    return path != "." && stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

int copy_file(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int reason = errno;
        close(in);
        return reason;
    }
    // In the kernel where it can, through a buffer where it cannot (another file system on
    // an old kernel): each call until the end, so that a copy that stops short says why,
    // where std::filesystem::copy_file said EIO for a full folder.
    int reason = 0;
    bool in_kernel = true;
    std::vector<unsigned char> buffer;
    for (;;) {
        if (in_kernel) {
            const ssize_t n = copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            if (n == 0)
                break;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                reason = errno;
                break;
            }
            in_kernel = false;
            buffer.resize(std::size_t{1} << 16);
        }
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = n < 0 ? errno : 0;
            break;
        }
        if ((reason = write_all(::write, out, buffer.data(), static_cast<std::size_t>(n))) != 0)
            break;
    }
    // A close can report a failed write that nothing before did.
    if (close(out) != 0 && reason == 0)
        reason = errno;
    close(in);
    return reason;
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
