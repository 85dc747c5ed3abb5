// SPDX-License-Identifier: GPL-2.0-or-later
// The notices of a run: one line each, the status unchanged.

#include "program/notices.h"

#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

#include "convert/failure.h"
#include "format/printable.h"

namespace program {

void notice(const std::string& line)
{
    const std::string text = tagcache::convert::cause_line(line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string current_directory()
{
    std::error_code failed;
    const std::filesystem::path cwd = std::filesystem::current_path(failed);
    return failed ? std::string(".") : cwd.string();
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

std::string misplaced_cache(const std::string& cwd)
{
    constexpr const char* control = "iPod_Control";
    const std::string where = "the current directory, " + tagcache::printable(cwd) + ", ";
    const std::string instead = ": the firmware reads its cache from its own folder at the iPod's root, next "
                                "to iPod_Control; run quelmar there";
    for (const auto& part : std::filesystem::path(cwd))
        if (part == control)
            return where + "is inside iPod_Control" + instead;
    struct stat info {};
    if (stat((cwd + "/" + control).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return where + "is the iPod's root" + instead;
    return "";
}

}  // namespace program
