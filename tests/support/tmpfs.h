// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A small tmpfs mounted for a test (as root), unmounted when it goes: a device that runs out
// of room or of inodes for real.

#include <string>

#include <unistd.h>

#include "run_binary.h"
#include "scratch.h"

struct small_tmpfs {
    scratch_dir dir;
    bool mounted = false;
    std::string why_not;  // for a skip, when it is not mounted
    // `options` for mount -o beside mode=0700: "size=65536", "nr_inodes=1".
    explicit small_tmpfs(const std::string& options)
    {
        if (geteuid() != 0) {
            why_not = "needs root to mount a tmpfs";
            return;
        }
        const run_result r = run_binary(
            "mount", {"-t", "tmpfs", "-o", options + ",mode=0700", "quelmar-test", dir.path().string()},
            {"/"});
        mounted = r.status == 0;
        if (!mounted)
            why_not = "mounting a tmpfs failed (Debian's mount): " + r.err;
    }
    ~small_tmpfs()
    {
        if (mounted)
            run_binary("umount", {dir.path().string()}, {"/"});
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
};
