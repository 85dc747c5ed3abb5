// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Fixtures of the tests that run the built quelmar over a cache folder: two libraries and
// their caches, a folder's snapshot, the old cache put in place, a device whose rename does
// not replace, a library of three writes per file, a realistic library, a FUSE FAT image.

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

// Another library, whose cache differs from three_tracks' in every one of the seven files.
inline const std::vector<track_spec> old_tracks = {
    {.title = "Old", .artist = "Q", .album = "R", .genre = "S", .composer = "T", .ipod_path = ":O:1.mp3"},
    {.title = "Older", .artist = "U", .album = "V", .genre = "W", .composer = "Z", .ipod_path = ":O:2.mp3"},
    {.title = "Oldest", .ipod_path = ":O:3.mp3", .year = 1970},
    {.title = "Fourth", .ipod_path = ":O:4.mp3"}};

// What a folder holds: each entry's name with "file " and its bytes, "directory", "fifo"
// or "link to TARGET".
using snapshot = std::map<std::string, std::string>;

inline snapshot snapshot_of(const std::filesystem::path& dir)
{
    snapshot s;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const std::filesystem::file_status status = e.symlink_status();
        if (std::filesystem::is_symlink(status)) {
            s[name] = "link to " + std::filesystem::read_symlink(e.path()).string();
        } else if (std::filesystem::is_directory(status)) {
            s[name] = "directory";
        } else if (std::filesystem::is_fifo(status)) {
            s[name] = "fifo";
        } else {
            const bytes content = read_file(e.path().string());
            s[name] = "file " + std::string(content.begin(), content.end());
        }
    }
    return s;
}

// The two libraries and their caches, written once for all the tests here.
struct libraries {
    scratch_dir new_db, old_db, empty_db;
    snapshot new_cache, old_cache, empty_cache;

    libraries()
    {
        scratch_dir new_work, old_work, empty_work;
        if (!write_itunesdb(new_db / "iTunesDB", three_tracks) ||
            !write_itunesdb(old_db / "iTunesDB", old_tracks) || !write_itunesdb(empty_db / "iTunesDB", {}))
            throw std::runtime_error("writing the test libraries failed");
        if (run_binary(QUELMAR_BIN, {new_db / "iTunesDB"}, {new_work.path().string()}).status != 0 ||
            run_binary(QUELMAR_BIN, {old_db / "iTunesDB"}, {old_work.path().string()}).status != 0 ||
            run_binary(QUELMAR_BIN, {empty_db / "iTunesDB"}, {empty_work.path().string()}).status != 0)
            throw std::runtime_error("converting the test libraries failed");
        new_cache = snapshot_of(new_work.path());
        old_cache = snapshot_of(old_work.path());
        empty_cache = snapshot_of(empty_work.path());
        for (const std::string& name : cache_files)
            if (new_cache.at(name) == old_cache.at(name))
                throw std::runtime_error("the two caches share " + name);
    }
    std::string new_database() const { return new_db / "iTunesDB"; }
};

inline const libraries& shared()
{
    static const libraries l;
    return l;
}

// A work folder holding the old cache.
inline void put_old_cache(const scratch_dir& work)
{
    for (const auto& [name, content] : shared().old_cache)
        write_file(work / name, bytes(content.begin() + 5, content.end()));  // past "file "
}

inline snapshot without_staged(snapshot s)
{
    std::erase_if(s, [](const auto& entry) { return entry.first.ends_with(".tmp"); });
    return s;
}

// `text` with DIR standing for the folder as the program names it (absolute, links resolved).
inline std::string with_folder(std::string text, const scratch_dir& work)
{
    const std::string dir = std::filesystem::canonical(work.path()).string();
    for (std::size_t at = 0; (at = text.find("DIR", at)) != std::string::npos; at += dir.size())
        text.replace(at, 3, dir);
    return text;
}

// The run on a driver whose rename never replaces a file (the preloaded device). Through
// strace's -E where strace runs it: a preload in strace's own environment is strace's too,
// and another architecture's library cannot be (under qemu-user).
inline void on_a_driver_that_does_not_replace(run_options& options)
{
    const std::vector<std::string> device = {std::string("LD_PRELOAD=") + LYING_DEVICE,
                                             "LYING_DEVICE_MODE=no-replace"};
    if (options.wrapper.empty()) {
        options.env = device;
        return;
    }
    for (const std::string& setting : device)
        options.wrapper.insert(options.wrapper.begin() + 1, {"-E", setting});
}

// 2,000 tracks with 300-byte titles: a title file of 616,012 bytes, which goes out in
// three writes. Entries are 308 bytes, and the buffer of 262,144 holds the header and 851
// entries, then 851, then the last 298: blocks 0-262119, 262120-524227, 524228-616011.
inline const std::string& three_write_database()
{
    static const struct database {
        scratch_dir dir;
        database()
        {
            std::vector<track_spec> tracks;
            for (int i = 0; i < 2000; ++i) {
                char number[8];
                std::snprintf(number, sizeof number, "%05d", i);
                tracks.push_back({.title = number + std::string(295, 't'),
                                  .artist = "A",
                                  .ipod_path = ":M:" + std::string(number) + ".mp3"});
            }
            if (!write_itunesdb(dir / "iTunesDB", tracks))
                throw std::runtime_error("writing the three-write library failed");
        }
    } db;
    static const std::string path = db.dir / "iTunesDB";
    return path;
}

// A library shaped like a real one: artists, albums, genres and composers shared by many
// tracks, paths in the iPod's folders in no order.
inline std::string realistic_database(const scratch_dir& dir, int tracks)
{
    std::vector<track_spec> rows;
    unsigned state = 12345;
    for (int i = 0; i < tracks; ++i) {
        state = state * 1103515245u + 12345u;
        char path[64];
        std::snprintf(path, sizeof path, ":iPod_Control:Music:F%02u:%08X.mp3", state % 50, state);
        rows.push_back({.title = "Title " + std::to_string(i),
                        .artist = "Artist " + std::to_string(i / 10),
                        .album = "Album " + std::to_string(i / 8),
                        .genre = "Genre " + std::to_string(i % 30),
                        .composer = i % 3 == 0
                                        ? std::optional<std::string>("Composer " + std::to_string(i / 30))
                                        : std::nullopt,
                        .ipod_path = path,
                        .year = 1960 + i % 60,
                        .track_nr = i % 20 + 1,
                        .bitrate = 256,
                        .tracklen = 200000 + i,
                        .rating = static_cast<std::uint32_t>(i % 6 * 20),
                        .playcount = static_cast<std::uint32_t>(i % 7)});
    }
    if (!write_itunesdb(dir / "iTunesDB", rows))
        throw std::runtime_error("writing a realistic library failed");
    return dir / "iTunesDB";
}

inline bool on_path(const std::string& program)
{
    return run_binary("sh", {"-c", "command -v " + program}, {"/"}).status == 0;
}

// A FAT image mounted with the FUSE FAT driver, unmounted when it goes: FAT32 of 64 MiB,
// or what mkfs.vfat makes of a smaller size.
struct fat_mount {
    scratch_dir dir;
    std::string mount_point = dir / "mnt", why_not;
    bool mounted = false;
    explicit fat_mount(std::uintmax_t size = 64 << 20)
    {
        std::filesystem::create_directory(mount_point);
        const std::string image = dir / "fat.img";
        write_file(image, {});
        std::filesystem::resize_file(image, size);
        std::vector<std::string> mkfs = {image};
        if (size >= (64u << 20))
            mkfs.insert(mkfs.begin(), {"-F", "32"});
        const run_result made = run_binary("mkfs.vfat", mkfs, {"/"});
        if (made.status != 0) {
            why_not = "mkfs.vfat failed: " + made.err;
            return;
        }
        const run_result mount = run_binary("fusefat", {"-o", "rw+", image, mount_point}, {"/"});
        mounted = mount.status == 0 && std::filesystem::exists(mount_point) &&
                  run_binary("mountpoint", {"-q", mount_point}, {"/"}).status == 0;
        if (!mounted)
            why_not = "fusefat could not mount the image: " + mount.err;
    }
    // FUSE 2 unmounts with fusermount, FUSE 3 (Debian 13 on) with fusermount3 alone; as
    // root, umount does either. An image left mounted fails the test that made it.
    ~fat_mount()
    {
        if (!mounted)
            return;
        for (const char* unmount : {"fusermount", "fusermount3"})
            if (on_path(unmount) && run_binary(unmount, {"-u", mount_point}, {"/"}).status == 0)
                return;
        if (!on_path("umount")) {
            ADD_FAILURE() << "the FAT image stays mounted at " << mount_point
                          << ": neither fusermount, fusermount3 nor umount is here (Debian's fuse3 or mount)";
            return;
        }
        const run_result r = run_binary("umount", {mount_point}, {"/"});
        if (r.status != 0)
            ADD_FAILURE() << "the FAT image stays mounted at " << mount_point << ": " << r.err;
    }
};
