// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar on databases that make libgpod loop or crash: the load is contained
// and ends in "error opening PATH". Not run under valgrind, which would report the crash.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "libraries.h"
#include "run_binary.h"
#include "scratch.h"

namespace {

run_result quelmar(const std::vector<std::string>& args, const scratch_dir& work)
{
    return run_binary(QUELMAR_BIN, args, {work.path().string()});
}

// The demo-sized library, with one hostile change made to it or beside it.
struct hostile_case {
    const char* name;
    void (*damage)(const scratch_dir& db);
};

// A track whose first mhod has total length 0, in a track that claims 0xFFFFFFFF mhods:
// libgpod reads the same mhod forever.
void endless_mhods(const scratch_dir& db)
{
    bytes data = read_file(db / "iTunesDB");
    const std::string tag = "mhit";
    const auto at = static_cast<std::size_t>(std::search(data.begin(), data.end(), tag.begin(), tag.end()) -
                                             data.begin());
    ASSERT_LT(at, data.size());
    const std::size_t header_length = data[at + 4] | data[at + 5] << 8;
    for (std::size_t i = 0; i < 4; ++i) {
        data[at + 12 + i] = 0xFF;              // mhod count
        data[at + header_length + 8 + i] = 0;  // the first mhod's total length
    }
    write_file(db / "iTunesDB", data);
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

TEST_P(HostileDatabase, EndsInErrorOpeningWithinTheTimeLimit)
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
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Damage, HostileDatabase,
                         ::testing::Values(hostile_case{"EndlessMhods", endless_mhods},
                                           hostile_case{"TextInPlayCountsPlist", text_in_play_counts_plist}),
                         [](const auto& i) { return std::string(i.param.name); });
