// SPDX-License-Identifier: GPL-2.0-or-later
// A device that lies, preloaded into the program under test: its writes to one chosen file
// report full success but store other bytes. Set by the environment:
//   LYING_DEVICE_FILE  the file's name, without its folder ("tagcache_3.tcd.tmp")
//   LYING_DEVICE_MODE  "flip": the byte at file offset LYING_DEVICE_AT is stored inverted;
//                      "drop": write call number LYING_DEVICE_AT (from 0) to the file stores
//                      nothing, though the file position moves on as if it had;
//                      "full": a full device on a driver that counts no blocks (the FUSE
//                      FAT driver): statvfs reports none, and every write to the file
//                      fails with EPERM (LYING_DEVICE_AT is not read);
//                      "no-replace": a driver whose rename never replaces a file (the
//                      FUSE FAT driver of Debian 13): every rename onto a name that
//                      exists fails with EEXIST (LYING_DEVICE_FILE is not read);
//                      "crash-at-link": a crash in the process itself at any link(), by
//                      abort() (LYING_DEVICE_FILE is not read);
//                      "short-reads": every read of the file at an offset (pread) returns
//                      at most LYING_DEVICE_AT bytes, as a driver may
// Every other write, read, rename and link goes through unchanged.

// statvfs and statvfs64 are both interposed, by their own names: not one redirected to
// the other, as 64-bit file offsets on a 32-bit machine would. 64-bit time, which Debian 13
// sets on armhf, requires those offsets; nothing here passes a time.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "preloaded_file.h"

namespace {

using write_function = ssize_t (*)(int, const void*, size_t);

write_function real_write()
{
    static const auto real = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    return real;
}

bool full_device()
{
    const char* mode = std::getenv("LYING_DEVICE_MODE");
    return mode && std::strcmp(mode, "full") == 0;
}

// The real `name` (statvfs or statvfs64) on `path`; on a full device, its room as a
// driver that counts no blocks reports it.
template <class info_type> int counting_no_blocks(const char* name, const char* path, info_type* info)
{
    using function = int (*)(const char*, info_type*);
    const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
    const int result = real(path, info);
    if (result == 0 && full_device())
        info->f_blocks = info->f_bfree = info->f_bavail = 0;
    return result;
}

}  // namespace

// statvfs and, where off_t is 32 bits wide by default, its 64-bit form.
extern "C" int statvfs(const char* path, struct statvfs* info)
{
    return counting_no_blocks("statvfs", path, info);
}

extern "C" int statvfs64(const char* path, struct statvfs64* info)
{
    return counting_no_blocks("statvfs64", path, info);
}

extern "C" int rename(const char* from, const char* to)
{
    const char* mode = std::getenv("LYING_DEVICE_MODE");
    // The kernel's own refusal, so that a trace shows the failed call as the driver's.
    if (mode && std::strcmp(mode, "no-replace") == 0)
        return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    using function = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

// A crash raised in the process, not sent from outside: qemu-user 10 takes a SIGABRT that
// another process sends for an abort of its own, and ends.
extern "C" int link(const char* from, const char* to)
{
    const char* mode = std::getenv("LYING_DEVICE_MODE");
    if (mode && std::strcmp(mode, "crash-at-link") == 0)
        std::abort();
    using function = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, "link"));
    return real(from, to);
}

namespace {

// The real `name` (pread or pread64), its reads cut to LYING_DEVICE_AT bytes on the file.
template <class offset_type> ssize_t cut_read(const char* name, int fd, void* data, size_t n, offset_type at)
{
    using function = ssize_t (*)(int, void*, size_t, offset_type);
    const auto real = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
    const char* file = std::getenv("LYING_DEVICE_FILE");
    const char* mode = std::getenv("LYING_DEVICE_MODE");
    const char* most = std::getenv("LYING_DEVICE_AT");
    if (file && mode && most && std::strcmp(mode, "short-reads") == 0 && is_the_file(fd, file))
        n = std::min(n, static_cast<size_t>(std::atoll(most)));
    return real(fd, data, n, at);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* data, size_t n, off_t at)
{
    return cut_read("pread", fd, data, n, at);
}

extern "C" ssize_t pread64(int fd, void* data, size_t n, off64_t at)
{
    return cut_read("pread64", fd, data, n, at);
}

extern "C" ssize_t write(int fd, const void* data, size_t n)
{
    const char* file = std::getenv("LYING_DEVICE_FILE");
    const char* mode = std::getenv("LYING_DEVICE_MODE");
    const char* at_text = std::getenv("LYING_DEVICE_AT");
    if (!file || !mode || n == 0 || !is_the_file(fd, file))
        return real_write()(fd, data, n);
    if (std::strcmp(mode, "full") == 0) {
        errno = EPERM;
        return -1;
    }
    // The other modes lie about reads or names, not writes.
    if (!at_text || (std::strcmp(mode, "flip") != 0 && std::strcmp(mode, "drop") != 0))
        return real_write()(fd, data, n);
    const long long at = std::atoll(at_text);
    static long long calls = 0;  // the program creates the file once
    const long long call = calls++;
    if (std::strcmp(mode, "drop") == 0) {
        if (call != at)
            return real_write()(fd, data, n);
        return lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0 ? -1 : static_cast<ssize_t>(n);
    }
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || at < position || at >= position + static_cast<off_t>(n))
        return real_write()(fd, data, n);
    std::vector<unsigned char> changed(static_cast<const unsigned char*>(data),
                                       static_cast<const unsigned char*>(data) + n);
    changed[static_cast<std::size_t>(at - position)] ^= 0xFF;
    return real_write()(fd, changed.data(), n);
}
