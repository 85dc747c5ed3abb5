// SPDX-License-Identifier: GPL-2.0-or-later
// What a power cut can leave: the order of a run's flushes, read backs and renames, and
// every state at the seven names that a run's folder operations can leave, built from its
// trace: the old cache, the new one, or no master index, never a mix.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_folders.h"
#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"
#include "syscalls.h"

namespace fs = std::filesystem;
using ::PrintTo;  // rows print as their name

// What an unplug right after the run finds depends on the order of the calls: each staged
// file's writeback started as it is finished; once all seven are, every file's data on the
// device, then its cached pages dropped and the whole file read back from the device,
// before the first rename publishes it; the directory after each step of the renames; one
// flush each.
TEST(CacheReplacement, DataReachesTheDeviceAndIsReadBackBeforeTheNamesAndTheNamesBeforeTheEnd)
{
    scratch_dir work, captures;
    put_old_cache(work);
    run_options traced{work.path().string()};
    const std::string trace = captures / "trace";
    traced.wrapper = {"strace",
                      "-y",
                      "-o",
                      trace,
                      "-e",
                      "trace=fdatasync,fsync,pread64," + syscalls::rename + "," + syscalls::fadvise + "," +
                          syscalls::sync_file_range};
    ASSERT_EQ(run_binary(QUELMAR_BIN, {shared().new_database()}, traced).status, 0);

    // One line per call: what it did and the file it did it to, as strace -y names it; the
    // reads of one file in a row as one line with the bytes they returned.
    std::vector<std::string> calls;
    std::string reading;
    long read_bytes = 0;
    const auto end_reading = [&] {
        if (!reading.empty())
            calls.push_back("read back " + reading + " " + std::to_string(read_bytes));
        reading.clear();
        read_bytes = 0;
    };
    const bytes log = read_file(trace);
    std::istringstream lines(std::string(log.begin(), log.end()));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first_quote = line.find('"');
        const std::size_t fd_path = line.find('<'), fd_end = line.find('>');
        const std::string call = syscalls::plain_call(line);
        const std::string file =
            fd_end == std::string::npos
                ? ""
                : fs::path(line.substr(fd_path + 1, fd_end - fd_path - 1)).filename().string();
        if (call == "pread64" && file.ends_with(".tmp")) {
            if (file != reading)
                end_reading();
            reading = file;
            read_bytes += std::stol(line.substr(line.rfind(" = ") + 3));
            continue;
        }
        end_reading();
        if (call == "fdatasync" || call == "fsync" || call == "sync_file_range") {
            ASSERT_NE(fd_end, std::string::npos) << line;
            calls.push_back(call + " " + file);
        } else if (call == "fadvise64") {
            // The whole file (offset 0, length 0): armhf's call takes the advice first.
            const bool drops = line.find(", 0, 0, POSIX_FADV_DONTNEED)") != std::string::npos ||
                               line.find(", POSIX_FADV_DONTNEED, 0, 0)") != std::string::npos;
            calls.push_back("fadvise64 " + file + (drops ? " drops every page" : " " + line));
        } else if (call == "rename") {
            calls.push_back("rename " +
                            line.substr(first_quote + 1, line.find('"', first_quote + 1) - first_quote - 1));
        }
    }
    end_reading();
    std::vector<std::string> expected;
    for (const std::string& name : cache_files)
        expected.push_back("sync_file_range " + name + ".tmp");
    for (const std::string& name : cache_files) {
        expected.push_back("fdatasync " + name + ".tmp");
        expected.push_back("fadvise64 " + name + ".tmp drops every page");
        const std::size_t size = shared().new_cache.at(name).size() - 5;  // past "file "
        expected.push_back("read back " + name + ".tmp " + std::to_string(size));
    }
    // The old master index aside, the six tag files, the new master index: each step's
    // names on the device before the next.
    const std::string folder = "fsync " + work.path().filename().string();
    expected.push_back("rename tagcache_idx.tcd");
    expected.push_back(folder);
    for (std::size_t i = 0; i + 1 < cache_files.size(); ++i)
        expected.push_back("rename " + cache_files[i] + ".tmp");
    expected.push_back(folder);
    expected.push_back("rename tagcache_idx.tcd.tmp");
    expected.push_back(folder);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(snapshot_of(work.path()), shared().new_cache);
}

namespace {

// A directory operation of a traced run, on names in the work folder.
struct dir_op {
    enum { create, unlink, rename } kind;
    std::string name, to;
    int inode = 0;  // the file it acts on
};

// What a power cut can leave at the seven names, from the folder operations of one run:
// the entries as of the last flush of the folder, with any subset of the operations since
// then applied in order (the weakest model: nothing orders a folder's updates before its
// flush), and a file's data counted only once its own flush has returned. Returns each
// distinct state's verdict: "old", "new", "no master index" or "MIXED: ...".
std::map<std::string, std::string> crash_states(const std::string& trace, const std::string& work)
{
    // Inode 1..7: the old cache's files, their data on the device; then each file created.
    std::map<std::string, int> durable;
    std::vector<std::string> label = {""};
    std::vector<bool> synced = {false};
    std::map<std::string, int> now;  // what the run itself saw, to find a flushed file's inode
    for (const std::string& name : cache_files) {
        durable[name] = now[name] = static_cast<int>(label.size());
        label.push_back("old " + name);
        synced.push_back(true);
    }
    std::vector<dir_op> pending;
    std::map<std::string, std::string> verdicts;

    const auto judge = [&](const std::map<std::string, int>& state) {
        std::string key, kinds;
        for (const std::string& name : cache_files) {
            const auto at = state.find(name);
            std::string what = "absent";
            if (at != state.end())
                what = !synced[at->second] ? "unflushed" : label[at->second];
            key += name + "=" + what + ";";
            kinds += what.starts_with("old ") ? 'o' : what.starts_with("new ") ? 'n' : 'x';
        }
        if (state.find("tagcache_idx.tcd") == state.end())
            verdicts[key] = "no master index";
        else if (kinds == std::string(cache_files.size(), 'o'))
            verdicts[key] = "old";
        else if (kinds == std::string(cache_files.size(), 'n'))
            verdicts[key] = "new";
        else
            verdicts[key] = "MIXED: " + key;
    };
    // Each operation acts on the file it acted on in the run: a rename puts that file at
    // its new name even where its creation did not reach the device.
    const auto apply = [](const dir_op& op, std::map<std::string, int>& state) {
        const auto at = state.find(op.name);
        const bool that_file = at != state.end() && at->second == op.inode;
        if (op.kind == dir_op::create) {
            state[op.name] = op.inode;
        } else if (op.kind == dir_op::unlink) {
            if (that_file)
                state.erase(at);
        } else {
            if (that_file)
                state.erase(at);
            state[op.to] = op.inode;
        }
    };
    // Far more than a run makes between two flushes of the folder: a walk over 2^n states
    // stays short, and a run that makes more is a finding of its own.
    constexpr std::size_t most_pending = 16;
    const auto every_subset = [&] {
        if (pending.size() > most_pending) {
            verdicts["unbounded"] = "UNBOUNDED: " + std::to_string(pending.size()) +
                                    " operations between two flushes of the folder";
            return;
        }
        for (std::uint64_t subset = 0; subset < (1ull << pending.size()); ++subset) {
            std::map<std::string, int> state = durable;
            for (std::size_t i = 0; i < pending.size(); ++i)
                if (subset >> i & 1)
                    apply(pending[i], state);
            judge(state);
        }
    };

    const auto quoted = [](const std::string& line, std::size_t nth) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= nth; ++i)
            at = line.find('"', i == 0 ? 0 : line.find('"', at + 1) + 1);
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    };
    std::istringstream lines(trace);
    every_subset();
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind(" = ");
        if (result == std::string::npos || line.compare(result + 3, 2, "-1") == 0)
            continue;  // failed: changed nothing
        const std::string call = syscalls::plain_call(line);
        const std::size_t fd_open = line.find('<'), fd_close = line.find('>');
        const std::string fd_path =
            fd_open == std::string::npos ? "" : line.substr(fd_open + 1, fd_close - fd_open - 1);
        if (call == "fsync" && fd_path == work) {
            for (const dir_op& op : pending)
                apply(op, durable);
            pending.clear();
            continue;
        }
        if ((call == "fdatasync" || call == "fsync") && fd_path.starts_with(work + "/")) {
            synced[now.at(fd_path.substr(work.size() + 1))] = true;
            every_subset();
            continue;
        }
        dir_op op;
        // The folder's own entries only: strace -y shows the current folder beside an
        // absolute path too, and the run creates files elsewhere (a lock, a copy).
        if (call == "openat" && line.find("O_CREAT") != std::string::npos &&
            line.find("AT_FDCWD<" + work + ">") != std::string::npos &&
            quoted(line, 0).find('/') == std::string::npos) {
            op = {dir_op::create, quoted(line, 0), "", static_cast<int>(label.size())};
            const std::string staged = op.name;
            label.push_back("new " + staged.substr(0, staged.size() - 4));  // past ".tmp"
            synced.push_back(false);
        } else if (call == "unlink" && now.count(quoted(line, 0))) {
            op = {dir_op::unlink, quoted(line, 0), "", now.at(quoted(line, 0))};
        } else if (call == "rename" && now.count(quoted(line, 0))) {
            op = {dir_op::rename, quoted(line, 0), quoted(line, 1), now.at(quoted(line, 0))};
        } else {
            continue;
        }
        apply(op, now);
        pending.push_back(op);
        every_subset();
    }
    return verdicts;
}

}  // namespace

// A power cut at any moment of a run that replaces a cache, in the weakest model: every
// state it can leave holds the old cache, the new one, or no master index, never a master
// index beside tag files of the other cache. On a driver whose rename never replaces a file
// too, where each old file is removed before its rename is made again.
class CrashStates : public ::testing::TestWithParam<bool> {};

TEST_P(CrashStates, EveryStateAPowerCutCanLeaveIsOldNewOrWithoutAnIndex)
{
    scratch_dir work, captures;
    put_old_cache(work);
    const std::string trace = captures / "trace";
    run_options traced{work.path().string()};
    traced.wrapper = {"strace", "-y",
                      "-o",     trace,
                      "-e",     "trace=openat,fsync,fdatasync," + syscalls::rename + "," + syscalls::unlink};
    if (GetParam())
        on_a_driver_that_does_not_replace(traced);
    ASSERT_EQ(run_binary(QUELMAR_BIN, {shared().new_database()}, traced).status, 0);
    const bytes log = read_file(trace);
    const std::map<std::string, std::string> states =
        crash_states(std::string(log.begin(), log.end()), fs::canonical(work.path()).string());
    std::map<std::string, int> counts;
    for (const auto& [state, verdict] : states) {
        const bool sound = verdict == "old" || verdict == "new" || verdict == "no master index";
        EXPECT_TRUE(sound) << verdict;
        ++counts[sound ? verdict : "other"];
    }
    std::printf(
        "%zu distinct states at the seven names: %d old, %d new, %d without a master index, %d other\n",
        states.size(), counts["old"], counts["new"], counts["no master index"], counts["other"]);
    EXPECT_EQ(counts["old"], 1);
    EXPECT_EQ(counts["new"], 1);
    EXPECT_GT(counts["no master index"], 0);
}

INSTANTIATE_TEST_SUITE_P(Renames, CrashStates, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "ThatDoNotReplace" : "ThatReplace"; });
