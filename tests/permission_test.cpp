// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar meeting files and folders it may not read or write, as the user who runs
// the tests or, since root may do anything, as nobody when that is root.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

// A folder that nobody may read, wherever the build folder and the sources lie (a clone in
// a private folder, say): a copy of the program, and of the leak checker's suppressions
// that a sanitizer build reads at exit.
struct for_nobody {
    scratch_dir folder;
    std::string program;
    std::vector<std::string> env;  // LSAN_OPTIONS naming the copy, in a sanitizer build

    for_nobody() : program(folder / "quelmar")
    {
        fs::copy_file(QUELMAR_BIN, program);
        const char* lsan = std::getenv("LSAN_OPTIONS");
        const std::string options = lsan ? lsan : "";
        const std::string key = "suppressions=";
        if (const std::size_t at = options.find(key); at != std::string::npos) {
            const std::size_t from = at + key.size(), to = options.find(':', from);
            const fs::path copy = folder / "lsan.supp";
            fs::copy_file(options.substr(from, to == std::string::npos ? std::string::npos : to - from),
                          copy);
            env.push_back("LSAN_OPTIONS=" + options.substr(0, from) + copy.string() +
                          (to == std::string::npos ? "" : options.substr(to)));
        }
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    }
};

const for_nobody& nobody_copies()
{
    static const for_nobody copies;
    return copies;
}

struct permission_case {
    const char* name;
    // Takes a right away in the database's folder or the work folder; returns the argument.
    std::string (*arrange)(const scratch_dir& db, const scratch_dir& work);
    std::size_t progress;  // progress lines printed
    // Standard error after the banner; @DB stands for the database's folder, @WORK for the
    // work folder.
    const char* expected;
};
class Permission : public ::testing::TestWithParam<permission_case> {};

std::string library(const scratch_dir& db)
{
    if (!write_itunesdb(db / "iTunesDB", three_tracks))
        throw std::runtime_error("writing the library failed");
    return db / "iTunesDB";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST_P(Permission, SaysTheSystemsReasonAndLeavesNothing)
{
    const permission_case& c = GetParam();
    scratch_dir db, work;
    const std::string arg = c.arrange(db, work);
    // Open to nobody unless the case took a right away.
    fs::permissions(db.path(), fs::perms::all);
    if (fs::status(work.path()).permissions() == fs::perms::owner_all)
        fs::permissions(work.path(), fs::perms::all);
    run_options options{work.path().string()};
    options.as_nobody = true;
    options.env = nobody_copies().env;
    const run_result r = run_binary(nobody_copies().program, {arg}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress_up_to(c.progress));
    const std::string dir = fs::canonical(work.path()).string();
    EXPECT_EQ(r.err, banner + replace_all(replace_all(c.expected, "@DB", db.path().string()), "@WORK", dir));
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Permission,
    ::testing::Values(
        permission_case{"UnreadableDatabase",
                        [](const scratch_dir& db, const scratch_dir&) {
                            const std::string path = library(db);
                            fs::permissions(path, fs::perms::none);
                            return path;
                        },
                        1, "quelmar: @DB/iTunesDB: Permission denied\nerror opening @DB/iTunesDB\n"},
        // The real cause first, then libgpod's line; moving the file aside would lose its plays.
        permission_case{
            "UnreadablePlayCounts",
            [](const scratch_dir& db, const scratch_dir&) {
                const std::string path = library(db);
                write_file(db / "Play Counts",
                           text("mhdp") + u32le({0x60, 0x10, 3}) + bytes(0x60 - 16, 0) + bytes(3 * 16, 0));
                fs::permissions(db / "Play Counts", fs::perms::none);
                return path;
            },
            1,
            "quelmar: @DB/Play Counts: Permission denied\n"
            "libgpod: Error parsing recent playcounts\n"
            "quelmar: \"Play Counts\" beside it cannot be read: give quelmar read access to it and "
            "run again (moving it aside would leave out the plays and ratings recorded on the iPod "
            "since its last sync)\n"
            "quelmar: @DB/iTunesDB: libgpod could not read it as an iTunesDB: Failed to open file "
            "\u201c@DB/Play Counts\u201d: Permission denied\n"
            "error opening @DB/iTunesDB\n"},
        // Found before the load, not after it.
        permission_case{"OutputFolderNotWritable",
                        [](const scratch_dir& db, const scratch_dir& work) {
                            // Not writable by its owner either: the run's user, unless that is root.
                            fs::permissions(work.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                             fs::perms::others_read | fs::perms::others_exec);
                            return library(db);
                        },
                        0,
                        "quelmar: cannot create tagcache_0.tcd.tmp in @WORK: Permission denied\n"
                        "error opening tagcache_0.tcd for output\n"}),
    [](const auto& i) { return std::string(i.param.name); });
