// SPDX-License-Identifier: GPL-2.0-or-later
// Failures as values: how each kind of line prints, and what stands in a file's way.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "convert/failure.h"
#include "scratch.h"

TEST(Failure, FormatPrefixesCausesAndTheProgramsOwnLastLineOnly)
{
    const struct {
        tagcache::convert::failure f;
        std::string printed;
    } cases[] = {
        {{{}, "usage: quelmar iTunesDB"}, "usage: quelmar iTunesDB\n"},
        {{{"give X", "Y: is a directory"}, "error opening Y"},
         "quelmar: give X\nquelmar: Y: is a directory\nerror opening Y\n"},
        {tagcache::convert::system_failure("ignoring SIGPIPE and SIGXFSZ", EINVAL),
         "quelmar: ignoring SIGPIPE and SIGXFSZ: Invalid argument\n"},
        {tagcache::convert::write_failure("q.tcd", "writing q.tcd.tmp in /d", ENOSPC),
         "quelmar: writing q.tcd.tmp in /d: No space left on device\nerror writing q.tcd\n"},
        {tagcache::convert::write_failure("q.tcd", "renaming q.tcd.tmp", 0),
         "quelmar: renaming q.tcd.tmp failed\nerror writing q.tcd\n"},
        {tagcache::convert::output_failure("q.tcd", "why"), "quelmar: why\nerror opening q.tcd for output\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagcache::convert::format(c.f), c.printed);
    EXPECT_EQ(tagcache::convert::cause_line("a notice"), "quelmar: a notice\n");
}

// "NAME in DIR" with DIR absolute, so the user can find it from any folder.
TEST(Failure, LocatedNamesTheFileAndItsAbsoluteFolder)
{
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(tagcache::convert::located("/media/ipod/F/q.tcd"), "q.tcd in /media/ipod/F");
    EXPECT_EQ(tagcache::convert::located("q.tcd"), "q.tcd in " + cwd);
    EXPECT_EQ(tagcache::convert::located("sub/q.tcd"), "q.tcd in " + cwd + "/sub");
}

// A regular file, a link (even a dangling one) or nothing is no obstacle; anything else is
// named; a path that cannot be looked at gives the system's reason.
TEST(Failure, InTheWayNamesWhatStandsAtAPath)
{
    scratch_dir dir;
    write_file(dir / "file", text("x"));
    std::filesystem::create_symlink(dir / "nowhere", dir / "link");
    std::filesystem::create_directory(dir / "dir");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "file"), "");
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "link"), "");
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "missing"), "");
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "dir"), "a directory stands there");
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "fifo"), "a FIFO stands there");
    EXPECT_EQ(tagcache::convert::in_the_way("/dev/null"), "a device stands there");
    EXPECT_EQ(tagcache::convert::in_the_way(dir / "file/below"), "Not a directory");
}
