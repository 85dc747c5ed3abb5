// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// For the preloaded devices (lying_device, slow_device): whether a descriptor is the file
// they act on.

#include <cstdio>
#include <cstring>

#include <limits.h>
#include <unistd.h>

// Whether `fd` is open on a file whose name, without its folder, is `name`.
inline bool is_the_file(int fd, const char* name)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    return base && std::strcmp(base + 1, name) == 0;
}
