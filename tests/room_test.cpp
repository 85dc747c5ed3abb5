// SPDX-License-Identifier: GPL-2.0-or-later
// The room a new cache needs beside the old one: checked before the first byte where the
// file system counts it, and named after a write that runs out of it, on a small tmpfs, a
// small FUSE FAT image and a device that counts no blocks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "cache_folders.h"
#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"
#include "syscalls.h"
#include "tmpfs.h"

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

namespace {

// Sizes in KiB as the space line gives them.
std::string kib(std::uintmax_t size)
{
    return std::to_string((size + 1023) / 1024);
}

}  // namespace

// A cache that cannot fit ends before its first byte, with the space in the line; a write
// that runs out of room anyway (the check could not be made) says the same.
TEST(Space, ACacheThatDoesNotFitSaysSoBeforeWritingAndAfter)
{
    const small_tmpfs tmpfs("size=" + std::to_string(64 << 10));
    if (!tmpfs.mounted)
        GTEST_SKIP() << tmpfs.why_not;
    scratch_dir db, elsewhere;
    const std::string database = realistic_database(db, 2000);
    ASSERT_EQ(run_binary(QUELMAR_BIN, {database}, {elsewhere.path().string()}).status, 0);
    std::uintmax_t needed = 0;  // each file in whole 4 KiB pages, as tmpfs stores them
    for (const std::string& name : cache_files)
        needed += (fs::file_size(elsewhere / name) + 4095) / 4096 * 4096;
    ASSERT_GT(needed, 64u << 10);

    const run_result before = run_binary(QUELMAR_BIN, {database}, {tmpfs.dir.path().string()});
    EXPECT_EQ(before.status, 1);
    EXPECT_EQ(before.out, "Loading iTunesDB\n");
    EXPECT_EQ(before.err, banner + "quelmar: the device has 64 KiB free; the new cache needs " + kib(needed) +
                              " KiB\nerror writing tagcache_0.tcd\n");
    EXPECT_TRUE(tmpfs.dir.entries().empty());

    // The first statfs of the folder (".", as quelmar names it; libselinux asks of its own
    // folders first) is the check before writing: without it, the writes fill the device,
    // and the failed write is explained by a second look at the room.
    run_options blind{tmpfs.dir.path().string()};
    blind.wrapper = {"strace",
                     "-o",
                     "/dev/null",
                     "-e",
                     "quiet=path-resolution",
                     "-P",
                     ".",
                     "-e",
                     "trace=" + syscalls::statfs,
                     "-e",
                     "inject=" + syscalls::statfs + ":error=EIO:when=1"};
    const run_result during = run_binary(QUELMAR_BIN, {database}, blind);
    EXPECT_EQ(during.status, 1);
    EXPECT_NE(during.out, before.out) << "the check before writing was not blinded";
    EXPECT_TRUE(during.err.starts_with(banner + "quelmar: the device has ")) << during.err;
    EXPECT_NE(during.err.find(" KiB free; the new cache needs "), std::string::npos) << during.err;
    EXPECT_NE(during.err.find(" KiB\nerror writing tagcache_"), std::string::npos) << during.err;
    EXPECT_TRUE(tmpfs.dir.entries().empty());
}

// The room before writing, from what statvfs says: each file in whole blocks, against the
// blocks this user may fill (not root's reserve), an exact fit taken.
TEST(Space, TheRoomIsWholeBlocksAgainstTheBlocksFreeToThisUser)
{
    using sizes = std::array<std::uint64_t, tagcache::cache_file_count>;
    const auto info = [](unsigned long frsize, unsigned long bsize, fsblkcnt_t blocks, fsblkcnt_t bfree,
                         fsblkcnt_t bavail) {
        struct statvfs v = {};
        v.f_frsize = frsize;
        v.f_bsize = bsize;
        v.f_blocks = blocks;
        v.f_bfree = bfree;
        v.f_bavail = bavail;
        return v;
    };
    const sizes whole_blocks = {4096, 8192, 4096, 4096, 4096, 4096, 12288};   // 10 blocks
    const sizes one_byte_more = {4096, 8192, 4096, 4096, 4097, 4096, 12288};  // 11 blocks
    const struct {
        const char* name;
        struct statvfs info;
        sizes files;
        std::string cause;
    } rows[] = {
        {"files that fill their blocks, an exact fit", info(4096, 4096, 100, 10, 10), whole_blocks, ""},
        {"a byte past a block takes another", info(4096, 4096, 100, 10, 10), one_byte_more,
         "the device has 40 KiB free; the new cache needs 44 KiB"},
        {"root's reserve is not free to this user", info(4096, 4096, 100, 50, 9), whole_blocks,
         "the device has 36 KiB free; the new cache needs 40 KiB"},
        {"no fragment size: the block size", info(0, 1024, 100, 40, 40), whole_blocks, ""},
        {"blocks of 1 KiB", info(1024, 4096, 100, 39, 39), whole_blocks,
         "the device has 39 KiB free; the new cache needs 40 KiB"},
        {"empty files take no block", info(4096, 4096, 100, 0, 0), sizes{}, ""},
        {"no blocks counted: nothing refused", info(4096, 4096, 0, 0, 0), whole_blocks, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tagcache::convert::no_room_cause(tagcache::convert::room_of(row.info), row.files),
                  row.cause)
            << row.name;
}

// A small FAT image under the FUSE FAT driver, which reports a full device as EPERM: the
// check before writing names the room. (On FAT32 that driver counts no blocks in statvfs,
// and neither check can tell its room.)
TEST(Space, AFullFuseFatDeviceIsNamedAsFull)
{
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !on_path("fusefat") || !on_path("mkfs.vfat"))
        GTEST_SKIP() << "needs root, /dev/fuse, fusefat and mkfs.vfat (Debian's fusefat and dosfstools)";
    const fat_mount fat(256 << 10);
    if (!fat.mounted)
        GTEST_SKIP() << fat.why_not;
    scratch_dir db;
    const run_result r = run_binary(QUELMAR_BIN, {realistic_database(db, 8000)}, {fat.mount_point});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(banner + "quelmar: the device has ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" KiB\nerror writing tagcache_0.tcd\n")) << r.err;
    EXPECT_TRUE(snapshot_of(fat.mount_point).empty());
}

// A driver that counts no blocks tells nothing of its room, and may report a full device
// as EPERM (the FUSE FAT driver does, here imitated by the lying device): the room is not
// checked before writing, and the failed write says the device may be full.
TEST(Space, AFullDeviceThatCountsNoBlocksIsNamedAsMaybeFull)
{
    scratch_dir work;
    run_options full{work.path().string()};
    full.env = {std::string("LD_PRELOAD=") + LYING_DEVICE, "LYING_DEVICE_FILE=tagcache_0.tcd.tmp",
                "LYING_DEVICE_MODE=full"};
    const run_result r = run_binary(QUELMAR_BIN, {shared().new_database()}, full);
    const std::size_t left = shared().new_cache.at("tagcache_0.tcd").size() - 5;  // past "file "
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              banner + with_folder("quelmar: the device may be full: its file system tells no free space, "
                                   "so it was not checked before writing (" +
                                       std::to_string((left + 1023) / 1024) +
                                       " KiB were still to be written); free space on it and run again\n"
                                       "quelmar: writing tagcache_0.tcd.tmp in DIR: Operation not "
                                       "permitted\nerror writing tagcache_0.tcd\n",
                                   work));
    EXPECT_TRUE(work.entries().empty());
}
