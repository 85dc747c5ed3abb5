// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar on databases that make libgpod loop, fill memory or crash: the load is
// contained and ends in "error opening PATH". Not run under valgrind, which would report the crash.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

using ::PrintTo;  // rows print as their name

run_result quelmar(const std::vector<std::string>& args, const scratch_dir& work)
{
    return run_binary(QUELMAR_BIN, args, {work.path().string()});
}

// A three-track library written by libgpod, with one hostile change made to it or beside it.
struct hostile_case {
    const char* name;
    void (*damage)(const scratch_dir& db);
};

// A track whose first mhod has total length 0, in a track that claims 0xFFFFFFFF mhods:
// libgpod reads the same string forever and keeps every copy.
void endless_mhods(const scratch_dir& db)
{
    bytes data = read_file(db / "iTunesDB");
    const std::string tag = "mhit";
    const auto at = static_cast<std::size_t>(std::search(data.begin(), data.end(), tag.begin(), tag.end()) -
                                             data.begin());
    ASSERT_LT(at, data.size());
    const std::size_t header_length = u16le_at(data.data() + at + 4);
    for (std::size_t i = 0; i < 4; ++i) {
        data[at + 12 + i] = 0xFF;              // mhod count
        data[at + header_length + 8 + i] = 0;  // the first mhod's total length
    }
    write_file(db / "iTunesDB", data);
}

// An iTunesStats of one entry that claims 0xFFFFFFFF of them: libgpod allocates a record per
// claimed entry, reading the same one each time, until memory runs out.
void endless_itunesstats(const scratch_dir& db)
{
    write_file(db / "iTunesStats", u32le({0xFFFFFFFF, 0, 32, 0, 0, 0, 0, 0, 0, 0}));
}

// Text where libgpod expects a track's dictionary: it dereferences NULL.
void text_in_play_counts_plist(const scratch_dir& db)
{
    write_file(db / "PlayCounts.plist",
               text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                    "<dict><key>tracks</key><array><string>x</string></array></dict>\n"
                    "</plist>\n"));
}

}  // namespace

class HostileDatabase : public ::testing::TestWithParam<hostile_case> {};

// The load's memory limit for a database and its companions of `bytes` in all.
long memory_limit_kib(std::uintmax_t footprint_bytes)
{
    return static_cast<long>((128u << 20) + 24 * footprint_bytes) / 1024;
}

std::uintmax_t footprint(const scratch_dir& db)
{
    std::uintmax_t total = 0;
    for (const std::string& name : db.entries())
        total += std::filesystem::file_size(db / name);
    return total;
}

TEST_P(HostileDatabase, EndsInErrorOpeningWithinTheTimeAndMemoryLimits)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    GetParam().damage(db);
    const auto start = std::chrono::steady_clock::now();
    const run_result r = quelmar({db / "iTunesDB"}, work);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    EXPECT_EQ(r.err.substr(0, banner.size()), banner);
    const std::string tail = "error opening " + db / "iTunesDB" + "\n";
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_LT(seconds, 30.0);  // the limit is 5 s for this size; generous for slow sanitizer runs
    // Checked every 50 ms of CPU time: the load may pass the limit by what libgpod
    // allocates in one such interval.
    EXPECT_LT(r.peak_kib, memory_limit_kib(footprint(db)) + 32 * 1024);
    EXPECT_TRUE(work.entries().empty());
}

// libgpod reserves a string's length as the file states it before reading the bytes, and
// tolerates a playlist name that is not there: a database whose playlist name claims
// 0xCFCFCFCF bytes reserves about 3.5 GB that it never touches. It converts, as it always
// has, and what is resident stays small.
TEST(HostileDatabase, AnUntouchedReservationConverts)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the address sanitizer writes the shadow of a reservation as it is made, so it is resident";
#endif
    scratch_dir db, work, reference;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    ASSERT_EQ(quelmar({db / "iTunesDB"}, reference).status, 0);
    bytes data = read_file(db / "iTunesDB");
    const std::string tag = "mhyp";
    const auto at = static_cast<std::size_t>(std::search(data.begin(), data.end(), tag.begin(), tag.end()) -
                                             data.begin());
    ASSERT_LT(at, data.size());
    const std::size_t name = at + u16le_at(data.data() + at + 4);  // the playlist's first mhod
    ASSERT_EQ(std::string(data.begin() + static_cast<long>(name), data.begin() + static_cast<long>(name) + 4),
              "mhod");
    ASSERT_EQ(data[name + 12], 1);  // a title
    for (std::size_t i = 0; i < 4; ++i)
        data[name + 28 + i] = 0xCF;  // the string's length
    write_file(db / "iTunesDB", data);

    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress_up_to(progress_lines.size()));
    EXPECT_LT(r.peak_kib, memory_limit_kib(footprint(db)));
    for (const std::string& file : cache_files)
        EXPECT_EQ(read_file(work / file), read_file(reference / file)) << file;
}

INSTANTIATE_TEST_SUITE_P(Damage, HostileDatabase,
                         ::testing::Values(hostile_case{"EndlessMhods", endless_mhods},
                                           hostile_case{"EndlessITunesStats", endless_itunesstats},
                                           hostile_case{"TextInPlayCountsPlist", text_in_play_counts_plist}),
                         [](const auto& i) { return std::string(i.param.name); });

// The load's time limit counts CPU time: a database whose open takes longer than the
// whole limit (5 s for this size) but uses no CPU converts.
TEST(Load, SlowDeviceIsNotRefused)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    run_options slow{work.path().string()};
    slow.wrapper = {
        "strace", "-o", "/dev/null", "-P", db / "iTunesDB", "-e", "inject=openat:delay_exit=6000000"};
    const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, slow);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner);
    EXPECT_EQ(work.entries(), cache_files);
}
