// SPDX-License-Identifier: GPL-2.0-or-later
// Where the run says its cache goes: the current directory as the system names it, the
// folder of a prefix, and the notice for a folder where the player will not look.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "os/paths.h"
#include "program/notices.h"
#include "scratch.h"

namespace {

struct folder_case {
    const char* name;
    const char* prefix;
    const char* folder;
};
class DirectoryOf : public ::testing::TestWithParam<folder_case> {};

TEST_P(DirectoryOf, IsWhatComesBeforeTheLastSlash)
{
    EXPECT_EQ(tagcache::os::folder_of(GetParam().prefix), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, DirectoryOf,
                         ::testing::Values(folder_case{"BareName", "tagcache", "."},
                                           folder_case{"Relative", "out/tagcache", "out"},
                                           folder_case{"Absolute", "/a/b/tagcache", "/a/b"},
                                           folder_case{"AtTheRoot", "/tagcache", "/"},
                                           folder_case{"DoubledSlash", "a//tagcache", "a"},
                                           folder_case{"RootOfSlashes", "//tagcache", "/"},
                                           folder_case{"Dot", "./tagcache", "."}),
                         [](const auto& i) { return std::string(i.param.name); });

struct place_case {
    const char* name;
    const char* cwd;
    bool inside;
};
class InsideControl : public ::testing::TestWithParam<place_case> {};

// Only a whole component named iPod_Control counts; none of these folders exists, so the
// iPod's-root check finds nothing to add.
TEST_P(InsideControl, IsAWholeComponentOfThePath)
{
    const std::string line = program::misplaced_cache(GetParam().cwd);
    if (GetParam().inside)
        EXPECT_NE(line.find("is inside iPod_Control: "), std::string::npos) << line;
    else
        EXPECT_EQ(line, "");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, InsideControl,
    ::testing::Values(place_case{"Below", "/nonexistent/IPOD/iPod_Control/Music/F00", true},
                      place_case{"ItsOwnFolder", "/nonexistent/IPOD/iPod_Control", true},
                      place_case{"AtTheRoot", "/iPod_Control", true},
                      place_case{"DoubledSlashes", "/nonexistent//iPod_Control//x", true},
                      place_case{"LongerName", "/nonexistent/iPod_Controlled", false},
                      place_case{"ShorterName", "/nonexistent/iPod_Contro/x", false},
                      place_case{"NameWithin", "/nonexistent/my iPod_Control", false},
                      place_case{"Elsewhere", "/nonexistent/IPOD/Orvane", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MisplacedCache, AFolderHoldingIPodControlIsTheIPodsRoot)
{
    scratch_dir root;
    std::filesystem::create_directory(root / "iPod_Control");
    const std::string line = program::misplaced_cache(root.path().string());
    EXPECT_NE(line.find(", is the iPod's root: "), std::string::npos) << line;
}

// Deeper than the first buffer that is asked for: the name is still whole.
TEST(CurrentDirectory, IsWholeHoweverDeep)
{
    scratch_dir root;
    std::filesystem::path deep = root.path();
    for (int i = 0; i < 60; ++i)
        deep /= "folder-" + std::to_string(i);
    std::filesystem::create_directories(deep);
    const std::string expected = std::filesystem::canonical(deep).string();
    ASSERT_GT(expected.size(), 512u);  // past two doublings of the first 256 bytes
    EXPECT_EXIT(
        {
            if (chdir(expected.c_str()) != 0)
                _exit(2);
            _exit(tagcache::os::current_directory() == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
