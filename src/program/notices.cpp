// SPDX-License-Identifier: GPL-2.0-or-later
// The notices of a run: one line each, the status unchanged.

#include "program/notices.h"
#include "program/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/placement.h"
#include "common/printable.h"
#include "convert/failure.h"

namespace program {

void notice(const std::string& line)
{
    const std::string text = cause_line(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// An empty result lets the run go on. Only the first argument is judged here; the later ones are
// looked at just to word the hint.
tagcache::convert::maybe_failure misread_arguments(int argc, char** argv)
{
    // With no argument given, argv[1] is the null that ends argv, and it is handled like an empty
    // path.
    const std::string first = argv[1] ? argv[1] : "";
    const auto refused = [&](std::vector<std::string> causes) {
        return tagcache::convert::error_opening(first, std::move(causes));
    };
    if (first.empty())
        return refused({"the database's path is empty: give the path of an iPod's iTunesDB"});
    struct stat info = {};
    // A name such as "-db" that exists is taken as a path. lstat does not follow links, so a
    // dangling symbolic link counts as existing too.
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
    // argv[0] is the program and argv[1] the database, so extra arguments start at index 2.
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
    // The tail must begin at a path component: "/mnt/iPod_Control/iTunes/iTunesDB" matches,
    // "/mnt/MyiPod_Control/iTunes/iTunesDB" does not. A path that is exactly the tail matches as
    // well, and the size test keeps the unsigned index from wrapping below zero.
    if (!path.ends_with(in_ipod) ||
        (path.size() > in_ipod.size() && path[path.size() - in_ipod.size() - 1] != '/'))
        return "";
    struct stat database = {};
    struct stat here = {};
    // Equal st_dev means one file system. When either stat fails the two cannot be compared, so
    // nothing is said.
    if (stat(database_path, &database) != 0 || stat(cwd.c_str(), &here) != 0 ||
        database.st_dev == here.st_dev)
        return "";
    return "the cache goes to " + tagcache::printable(cwd) +
           ", which is not on the iPod that holds the iTunesDB: the firmware reads the cache only from its "
           "own "
           "folder on the iPod";
}

std::string misplaced_cache(const std::string& cwd)
{
    // The text returned is the end of the sentence built below; empty means no notice.
    const std::string where = tagcache::misplaced_folder(cwd);
    return where.empty() ? "" : "the current directory, " + tagcache::printable(cwd) + ", " + where;
}

}  // namespace program
