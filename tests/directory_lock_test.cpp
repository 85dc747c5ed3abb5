// SPDX-License-Identifier: GPL-2.0-or-later
// One run at a time in a cache's folder: a run that finds the folder's lock held fails at
// once and changes nothing.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "cache_folders.h"
#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

// Another run holds the directory (the test takes its lock, as a run does, on the folder
// itself) and has its staged files there: a run that starts then fails at once, before the
// load, and leaves everything as it is; once the lock is given up, a run goes in.
TEST(DirectoryLock, TwoRunsAtOnceNeverMix)
{
    scratch_dir work;
    put_old_cache(work);
    write_file(work / "tagcache_0.tcd.tmp", text("the other run's"));
    const snapshot before = snapshot_of(work.path());
    const int held = open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const run_result second = run_binary(QUELMAR_BIN, {shared().new_database()}, {work.path().string()});
    // The lock comes before the database is looked at: a missing one gets the busy line too.
    const run_result third = run_binary(QUELMAR_BIN, {work / "no-such-database"}, {work.path().string()});
    const snapshot during = snapshot_of(work.path());
    close(held);
    const run_result after = run_binary(QUELMAR_BIN, {shared().new_database()}, {work.path().string()});

    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");  // the lock comes before the load
    EXPECT_EQ(second.err, banner + "another quelmar is writing the tag cache in the current directory\n");
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, second.err);
    EXPECT_EQ(during, before);
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(snapshot_of(work.path()), shared().new_cache);
}
