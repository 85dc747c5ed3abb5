// SPDX-License-Identifier: GPL-2.0-or-later
// quelmar-dump's run: its options, the checks of the folder and the cache, and the library
// printed.

#include "dump/run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/placement.h"
#include "common/printable.h"
#include "dump/cache_reader.h"
#include "dump/staleness.h"

namespace dump {

namespace {

// Control bytes in a value would break the columns or drive the terminal: escaped.
void put_value(std::string_view value)
{
    const std::string shown = tagcache::printable(value);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
}

// Output that could not be written (a full disk) is a failure, with or without --check.
int finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("quelmar-dump: error writing standard output\n", stderr);
        return 1;
    }
    return 0;
}

constexpr const char* usage_line = "usage: %s [--check] [--header] [DIR]\n";

// The printed columns, in order, as the header line and --help name them. The format keeps
// an unrated track's length in milliseconds and a rated one's in seconds, with at least one
// play: the header, which a person reads, says so; the values stay plain numbers.
constexpr const char* column_names =
    "entry\tpath\ttitle\tartist\talbum\tgenre\tcomposer\tyear\ttrack\tbitrate\t"
    "length (ms, s if rated)\tplays (at least 1 if rated)\tplaytime";

int usage(const char* program)
{
    std::fprintf(stderr, usage_line, program);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
    return 2;
}

int version()
{
    std::fputs("quelmar-dump " QUELMAR_VERSION "\n"
               "Copyright (C) 2026 the quelmar developers\n"
               "License GPL-2.0-or-later: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>.\n"
               "This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n",
               stdout);
    return finish_output();
}

// True when none of the seven files stands in `dir`: no cache there at all.
bool no_cache_in(const char* dir)
{
    for (const std::string& name : tagcache::cache_file_names(tagcache::cache_prefix)) {
        struct stat info = {};
        if (lstat((std::string(dir) + "/" + name).c_str(), &info) == 0 || errno != ENOENT)
            return false;
    }
    return true;
}

// The lines for a folder that holds no cache, after "quelmar-dump: no tag cache in DIR":
// what a run cut short left there (its staged files, the master index it set
// aside), and what to do; or, for a folder where no firmware reads one, where it belongs.
std::string no_cache_lines(const char* dir)
{
    std::vector<std::string> leftovers;
    for (const std::string& name : tagcache::cache_file_names(tagcache::cache_prefix))
        leftovers.push_back(tagcache::staged_name(name));
    leftovers.push_back(tagcache::set_aside_name(tagcache::index_file_name(tagcache::cache_prefix)));
    std::string left;
    for (const std::string& leftover : leftovers) {
        struct stat info = {};
        if (lstat((std::string(dir) + "/" + leftover).c_str(), &info) == 0)
            left += (left.empty() ? "" : ", ") + leftover;
    }
    if (!left.empty())
        return ", only what a run of quelmar that was cut short (a full device, an unplug) left there: " +
               left +
               "\nquelmar-dump: run quelmar again in that folder: it removes them and writes the cache "
               "whole\n";
    std::string absolute;
    if (char* resolved = realpath(dir, nullptr)) {
        absolute = resolved;
        std::free(resolved);
    }
    constexpr const char* where_it_belongs =
        ": a cache belongs in the firmware's folder, hidden at the iPod's root next to iPod_Control (ls -a "
        "shows it)\n";
    if (absolute.empty())
        return where_it_belongs;
    if (const std::string misplaced = tagcache::misplaced_folder(absolute); !misplaced.empty())
        return ": it " + misplaced + "\n";
    // A hidden folder beside iPod_Control: the firmware's own, where the cache belongs.
    const std::size_t slash = absolute.rfind('/');
    const std::string root = absolute.substr(0, slash);
    struct stat control = {};
    if (absolute.compare(slash + 1, 1, ".") == 0 && stat((root + "/iPod_Control").c_str(), &control) == 0 &&
        S_ISDIR(control.st_mode))
        return ", the firmware's folder: run quelmar here to write one: quelmar " +
               tagcache::printable(root + "/iPod_Control/iTunes/iTunesDB") + "\n";
    return where_it_belongs;
}

int help(const char* program)
{
    std::printf(usage_line, program);
    std::fputs("Check the Orvane tag cache in DIR (default: the current directory) and print the\n"
               "library it holds, one tab-separated line per track. With --check, print only\n"
               "whether the cache is whole.\n"
               "\n"
               "  --check    check only\n"
               "  --header   print the line of column names first (the default on a terminal)\n"
               "  --help     show this help and exit\n"
               "  --version  show the version and exit\n"
               "  --         end of options: DIR may begin with '-'\n"
               "\n"
               "Columns: the index entry; the path, title, artist, album, genre and composer;\n"
               "year; disc number * 100 + track number; bitrate in kbit/s; length (seconds if\n"
               "rated, else milliseconds); play count; play time (rating * length * plays / 100).\n"
               "See quelmar-dump(1).\n",
               stdout);
    return finish_output();
}

// What to do about a cache that does not read back whole, or null where the system's
// reason is the whole story (a file that cannot be read, say). A file missing or one that
// disagrees with the others is what a run cut short or files of two runs leave.
const char* next_step(const dump::cache_error& error)
{
    if (error.what == std::strerror(ENOENT))
        return "the cache is incomplete (a run of quelmar was cut short): run quelmar again";
    if (error.offset || error.what.find("shorter than its") != std::string::npos)
        return "these files are not from one run of quelmar, or a run was cut short: run quelmar again";
    return nullptr;
}

// Says why DIR cannot hold a cache ("" when it is a folder that can).
std::string not_a_folder(const char* dir)
{
    struct stat info = {};
    if (stat(dir, &info) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return std::strerror(ENOTDIR);
    return "";
}

// What the command line asks for.
struct request {
    const char* dir = ".";
    bool check_only = false;
    bool header = false;
};

// The request, or the status to end with: --help, --version, or a usage error (already
// said).
std::variant<request, int> read_options(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "quelmar-dump";
    request r;
    r.header = isatty(STDOUT_FILENO) == 1;
    enum : int { check_option = 1, header_option, help_option, version_option };
    static const option options[] = {{"check", no_argument, nullptr, check_option},
                                     {"header", no_argument, nullptr, header_option},
                                     {"help", no_argument, nullptr, help_option},
                                     {"version", no_argument, nullptr, version_option},
                                     {nullptr, 0, nullptr, 0}};
    // getopt_long names an unknown or ambiguous option itself, as GNU programs do.
    for (int chosen; (chosen = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (chosen) {
        case check_option: r.check_only = true; break;
        case header_option: r.header = true; break;
        case help_option: return help(program);
        case version_option: return version();
        default: return usage(program);
        }
    }
    if (optind < argc)
        r.dir = argv[optind];
    if (optind + 1 < argc) {
        std::fprintf(stderr, "%s: extra operand '%s'\n", program,
                     tagcache::printable(argv[optind + 1]).c_str());
        return usage(program);
    }
    if (r.dir[0] == '\0') {  // "" would name the root directory's files
        std::fprintf(stderr, "%s: DIR is empty: give a folder, or none for the current directory\n", program);
        return usage(program);
    }
    return r;
}

// The cache in `dir` read whole into `cache`; false when it is not, with why and what to
// do on standard error. `shown`: the folder as every line names it, escaped.
bool load_cache(const char* dir, const std::string& shown, cache_reader& cache)
{
    if (const std::string why = not_a_folder(dir); !why.empty()) {
        std::fprintf(stderr, "quelmar-dump: %s: %s\n", shown.c_str(), why.c_str());
        return false;
    }
    if (no_cache_in(dir)) {
        std::fprintf(stderr, "quelmar-dump: no tag cache in %s%s", shown.c_str(),
                     no_cache_lines(dir).c_str());
        return false;
    }
    cache_error error;
    if (!cache.load(dir, error)) {
        const std::string at = error.offset ? ": offset " + std::to_string(*error.offset) : "";
        std::fprintf(stderr, "quelmar-dump: %s/%s%s: %s\n", shown.c_str(), error.file.c_str(), at.c_str(),
                     error.what.c_str());
        if (const char* step = next_step(error))
            std::fprintf(stderr, "quelmar-dump: %s\n", step);
        return false;
    }
    return true;
}

// A whole cache where no firmware reads it, or of an older library: the status stays, the
// line says what to do.
void say_where_and_how_old(const char* dir)
{
    if (char* absolute = realpath(dir, nullptr)) {
        if (const std::string misplaced = tagcache::misplaced_folder(absolute); !misplaced.empty())
            std::fprintf(stderr, "quelmar-dump: %s %s\n", tagcache::printable(absolute).c_str(),
                         misplaced.c_str());
        std::free(absolute);
    }
    if (const std::string changed = stale(dir); !changed.empty())
        std::fprintf(stderr, "quelmar-dump: %s was changed after this cache was written: run quelmar again\n",
                     changed.c_str());
}

// One line per master index entry, in the columns that column_names names.
void print_library(const cache_reader& cache, bool header)
{
    if (header) {
        std::fputs(column_names, stdout);
        std::fputc('\n', stdout);
    }
    // Fields 6-11 after the six texts.
    using tagcache::tag_kind;
    static constexpr tag_kind text_columns[] = {tag_kind::path,  tag_kind::title, tag_kind::artist,
                                                tag_kind::album, tag_kind::genre, tag_kind::composer};
    for (std::uint32_t e = 0; e < cache.track_count(); ++e) {
        std::printf("%u", e);
        for (const tag_kind kind : text_columns) {
            std::fputc('\t', stdout);
            put_value(cache.text(e, kind));
        }
        for (std::size_t f = tagcache::first_number_field;
             f < tagcache::first_number_field + tagcache::number_field_count; ++f)
            std::printf("\t%u", cache.field(e, f));
        std::fputc('\n', stdout);
    }
}

}  // namespace

int run(int argc, char** argv)
{
    const std::variant<request, int> asked = read_options(argc, argv);
    if (const int* status = std::get_if<int>(&asked))
        return *status;
    const request& r = std::get<request>(asked);
    const std::string shown = tagcache::printable(r.dir);
    cache_reader cache;
    if (!load_cache(r.dir, shown, cache))
        return 1;
    say_where_and_how_old(r.dir);
    if (r.check_only)
        std::printf("%s: tag cache is whole, %u tracks\n", shown.c_str(), cache.track_count());
    else
        print_library(cache, r.header);
    return finish_output();
}

}  // namespace dump
