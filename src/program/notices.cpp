// SPDX-License-Identifier: GPL-2.0-or-later
// The notices of a run: one line each, the status unchanged.

#include "program/notices.h"
#include "program/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/failure.h"
#include "format/printable.h"

namespace program {

void notice(const std::string& line)
{
    const std::string text = cause_line(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

tagcache::convert::outcome misread_arguments(int argc, char** argv)
{
    const std::string first = argv[1] ? argv[1] : "";
    const auto refused = [&](std::vector<std::string> causes) {
        return tagcache::convert::failure{std::move(causes), "error opening " + tagcache::printable(first)};
    };
    if (first.empty())
        return refused({"the database's path is empty: give the path of an iPod's iTunesDB"});
    struct stat info = {};
    if (first[0] != '-' || lstat(first.c_str(), &info) == 0)
        return {};
    // The database among the rest: the first argument that names a file.
    for (int i = 2; i < argc; ++i)
        if (argv[i] && argv[i][0] != '-' && stat(argv[i], &info) == 0)
            return refused({tagcache::printable(first) + ": quelmar takes no options; run quelmar " +
                            tagcache::printable(argv[i])});
    return refused(
        {tagcache::printable(first) + ": quelmar takes no options; give the path of an iPod's iTunesDB"});
}

std::string ignored_arguments(int argc, char** argv, const std::string& cwd)
{
    if (argc <= 2)
        return "";
    std::string line = "ignoring";
    for (int i = 2; i < argc; ++i) {
        line += ' ';
        line += tagcache::printable(argv[i] ? argv[i] : "");
    }
    line += ": quelmar takes the iTunesDB alone and writes the cache into the current directory, ";
    line += tagcache::printable(cwd);
    return line;
}

std::string other_device(const char* database_path, const std::string& cwd)
{
    constexpr std::string_view in_ipod = "iPod_Control/iTunes/iTunesDB";
    const std::string_view path(database_path);
    if (!path.ends_with(in_ipod) ||
        (path.size() > in_ipod.size() && path[path.size() - in_ipod.size() - 1] != '/'))
        return "";
    struct stat database = {};
    struct stat here = {};
    if (stat(database_path, &database) != 0 || stat(cwd.c_str(), &here) != 0 ||
        database.st_dev == here.st_dev)
        return "";
    return "the cache goes to " + tagcache::printable(cwd) +
           ", which is not on the iPod that holds the iTunesDB: the firmware reads the cache only from its "
           "own "
           "folder on the iPod";
}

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

std::string misplaced_cache(const std::string& cwd)
{
    constexpr const char* control = "iPod_Control";
    const std::string where = "the current directory, " + tagcache::printable(cwd) + ", ";
    const auto instead = [](const std::string& root) {
        std::string line = ": the firmware reads its cache from its own folder; run quelmar in the hidden "
                           "folder of the firmware at the iPod's root, next to iPod_Control";
        if (const std::string folder = hidden_folder_at(root); !folder.empty())
            line += ": " + tagcache::printable(folder);
        return line;
    };
    for (std::size_t start = 0; start < cwd.size();) {
        const std::size_t end = std::min(cwd.find('/', start), cwd.size());
        if (cwd.compare(start, end - start, control) == 0)
            return where + "is inside iPod_Control" + instead(cwd.substr(0, start > 0 ? start - 1 : 0));
        start = end + 1;
    }
    struct stat info = {};
    if (stat((cwd + "/" + control).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return where + "is the iPod's root" + instead(cwd);
    return "";
}

}  // namespace program
