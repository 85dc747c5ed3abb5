// SPDX-License-Identifier: GPL-2.0-or-later
// The write loop against writes that a device or the kernel may give: interrupted, partial,
// taking nothing, failing.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fd_io.h"

namespace {

// A write function by script: each call takes the next step's byte count (at most what is
// asked), or fails with its errno; what it took lands in `taken`.
struct scripted_device {
    struct step {
        long long takes;  // bytes taken, or -1 to fail with `error`
        int error = 0;
    };
    std::vector<step> steps;
    std::string taken;
    std::size_t calls = 0;

    ssize_t operator()(int, const void* data, std::size_t n)
    {
        if (calls >= steps.size())
            ADD_FAILURE() << "called again after the script's end";
        const step s = calls < steps.size() ? steps[calls] : step{-1, EBADF};
        ++calls;
        if (s.takes < 0) {
            errno = s.error;
            return -1;
        }
        const std::size_t k = std::min(n, static_cast<std::size_t>(s.takes));
        taken.append(static_cast<const char*>(data), k);
        return static_cast<ssize_t>(k);
    }
};

}  // namespace

TEST(WriteAll, GoesOnAcrossInterruptedAndPartialWritesAndStopsAtAFailure)
{
    const std::string text = "0123456789";
    const struct {
        const char* name;
        std::vector<scripted_device::step> steps;
        int result;
        std::string taken;
    } rows[] = {
        {"all at once", {{10}}, 0, text},
        {"interrupted, then all", {{-1, EINTR}, {10}}, 0, text},
        {"in pieces, each from where the last stopped", {{3}, {1}, {6}}, 0, text},
        {"interrupted between pieces", {{4}, {-1, EINTR}, {-1, EINTR}, {6}}, 0, text},
        {"a failure", {{4}, {-1, ENOSPC}}, ENOSPC, "0123"},
        {"a write that takes nothing and says nothing", {{4}, {0}}, EIO, "0123"},
    };
    for (const auto& row : rows) {
        scripted_device device{row.steps, {}, 0};
        const int result = tagcache::os::write_all(std::ref(device), 3, text.data(), text.size());
        EXPECT_EQ(result, row.result) << row.name;
        EXPECT_EQ(device.taken, row.taken) << row.name;
        EXPECT_EQ(device.calls, row.steps.size()) << row.name;
    }
}
