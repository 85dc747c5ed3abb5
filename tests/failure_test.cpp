// SPDX-License-Identifier: GPL-2.0-or-later
// Failures as values: what each kind holds, and what stands in a file's way.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "convert/failure.h"
#include "scratch.h"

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
