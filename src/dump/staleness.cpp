// SPDX-License-Identifier: GPL-2.0-or-later
// The cache's age against the library's files.

#include "dump/staleness.h"

#include <ctime>

#include <sys/stat.h>

#include "common/format.h"

namespace dump {

// Compares modification times against the master index in `dir`: the iTunesDB first, then the
// play-count files in list order, and the first newer one is named. When the index or the iTunesDB
// cannot be examined there is nothing to compare, so the answer is "".
std::string stale(const char* dir)
{
    struct stat index = {};
    const std::string index_path = std::string(dir) + "/" + tagcache::index_file_name(tagcache::cache_prefix);
    if (stat(index_path.c_str(), &index) != 0)
        return "";
    const auto after = [](const timespec& a, const timespec& b) {
        // Nanoseconds decide only within the same second, and equal times do not count as after.
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    const std::string itunes = std::string(dir) + "/../iPod_Control/iTunes/";
    struct stat database = {};
    if (stat((itunes + "iTunesDB").c_str(), &database) != 0)
        return "";
    if (after(database.st_mtim, index.st_mtim))
        return "the iTunesDB";
    for (const char* name : tagcache::play_count_files) {
        struct stat plays = {};
        if (stat((itunes + name).c_str(), &plays) == 0 && after(plays.st_mtim, index.st_mtim))
            return std::string("\"") + name + "\" beside the iTunesDB";
    }
    return "";
}

}  // namespace dump
