// SPDX-License-Identifier: GPL-2.0-or-later
// Where a firmware reads a cache, and where it does not.

#include "common/placement.h"

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

#include "common/printable.h"

namespace tagcache {

namespace {

// The firmware's folder, when it is the one hidden folder at the iPod's root `root`: the
// only one that a plain ls does not show there. "" when there is none, or more than one.
std::string hidden_folder_at(const std::string& root)
{
    DIR* listing = opendir(root.empty() ? "/" : root.c_str());
    if (!listing)
        return "";
    std::string found;
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.' || name == "..")
            continue;
        struct stat info = {};
        if (stat((root + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            found = root + "/" + name;
            ++count;
        }
    }
    closedir(listing);
    return count == 1 ? found : "";
}

}  // namespace

std::string misplaced_folder(const std::string& dir)
{
    constexpr const char* control = "iPod_Control";
    const auto instead = [](const std::string& root) {
        std::string line = ": the firmware reads its cache from its own folder; run quelmar in the hidden "
                           "folder of the firmware at the iPod's root, next to iPod_Control";
        if (const std::string folder = hidden_folder_at(root); !folder.empty())
            line += ": " + printable(folder);
        return line;
    };
    for (std::size_t start = 0; start < dir.size();) {
        const std::size_t end = std::min(dir.find('/', start), dir.size());
        if (dir.compare(start, end - start, control) == 0)
            return "is inside iPod_Control" + instead(dir.substr(0, start > 0 ? start - 1 : 0));
        start = end + 1;
    }
    struct stat info = {};
    if (stat((dir + "/" + control).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return "is the iPod's root" + instead(dir);
    return "";
}

}  // namespace tagcache
