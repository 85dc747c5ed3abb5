// SPDX-License-Identifier: GPL-2.0-or-later
// One output file: created afresh under its staged name, written front to back, read back.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/format.h"
#include "convert/output_file.h"
#include "scratch.h"

namespace {

// Writes `body` through an output_file in pieces of `piece` bytes, its header saying
// `said_size` body bytes; returns what finish() and the check it leaves printed.
std::string write_through(const std::string& name, const bytes& body, std::size_t piece,
                          std::uint32_t said_size)
{
    tagcache::convert::output_file out(name, {tagcache::tag_magic, said_size, 7},
                                       tagcache::byte_order::little);
    for (std::size_t at = 0; at < body.size() && !out.error(); at += piece) {
        const std::size_t n = std::min(piece, body.size() - at);
        unsigned char* room = out.reserve(n);
        if (!room)
            break;
        std::copy(body.begin() + static_cast<std::ptrdiff_t>(at),
                  body.begin() + static_cast<std::ptrdiff_t>(at + n), room);
        out.commit(n);
    }
    return printed(finished([&](auto& later) { return out.finish(later); }));
}

}  // namespace

// The header first, then the body as handed over, across several buffer flushes; under
// the staged name only.
TEST(OutputFile, HeaderThenBodyUnderTheStagedName)
{
    scratch_dir dir;
    bytes body(700'000);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const std::string name = dir / "q.tcd";
    ASSERT_EQ(write_through(name, body, 4096 + 3, static_cast<std::uint32_t>(body.size())), "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"q.tcd.tmp"});
    EXPECT_EQ(read_file(name + ".tmp"),
              magic_bytes + u32le({static_cast<std::uint32_t>(body.size()), 7}) + body);
}

// A body of another length than its header says would leave a header that lies.
TEST(OutputFile, ABodyThatDisagreesWithItsHeaderIsAFailedWrite)
{
    scratch_dir dir;
    const std::string name = dir / "q.tcd";
    EXPECT_EQ(write_through(name, bytes(10, 1), 10, 12),
              "quelmar: internal error: q.tcd.tmp in " + dir.path().string() +
                  " is 22 bytes long, its header says 24\nerror writing " + name + "\n");
}

// A staged file is created afresh: what a killed run left there goes, and a directory there is
// refused, naming the staged file.
TEST(OutputFile, CreateStagedReplacesWhatStoodThereAndRefusesADirectory)
{
    scratch_dir dir;
    const std::string name = dir / "q.tcd";
    write_file(name + ".tmp", text("left by a killed run"));
    tagcache::convert::created_file created = tagcache::convert::create_staged(name);
    ASSERT_EQ(printed(created.failed), "");
    close(created.fd);
    EXPECT_EQ(read_file(name + ".tmp"), bytes{});
    std::filesystem::remove(name + ".tmp");
    std::filesystem::create_directory(name + ".tmp");
    created = tagcache::convert::create_staged(name);
    EXPECT_EQ(created.fd, -1);
    EXPECT_EQ(printed(created.failed), "quelmar: q.tcd.tmp in " + dir.path().string() +
                                           ": a directory stands there\nerror opening " + name +
                                           " for output\n");
}
