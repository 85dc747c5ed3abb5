// SPDX-License-Identifier: GPL-2.0-or-later
// The built quelmar on databases that make libgpod loop, fill memory or crash: the load is
// contained and ends in "error opening PATH". Not run under valgrind, which would report the crash.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "libraries.h"
#include "load/load.h"
#include "run_binary.h"
#include "scratch.h"
#include "syscalls.h"
#include "tmpfs.h"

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
    // Standard error after the banner, DB standing for the database's folder.
    const char* expected;
    long limit_mib;  // the load's memory limit for it, as the message states it
    // Where set, the peak stays below it; else below the limit and a tenth.
    // The peak includes the test process's own size when it started quelmar (the kernel
    // counts a process's memory before its exec): about 100 MiB after the large cases.
    long peak_below_mib = 0;
    long cpu_limit_s = 5;  // the load's CPU limit for it, as the message states it
};

// Where the first mhod of the first `chunk` ("mhit", "mhyp") stands, right after its header;
// 0, with the test failed, where there is none.
std::size_t first_mhod_in(const bytes& data, const std::string& chunk)
{
    const auto at = static_cast<std::size_t>(
        std::search(data.begin(), data.end(), chunk.begin(), chunk.end()) - data.begin());
    if (at >= data.size() || data.size() - at < 8) {
        ADD_FAILURE() << "no " << chunk;
        return 0;
    }
    const std::size_t mhod = at + u16le_at(data.data() + at + 4);
    if (mhod > data.size() || data.size() - mhod < 4 ||
        std::string(data.begin() + static_cast<long>(mhod), data.begin() + static_cast<long>(mhod) + 4) !=
            "mhod") {
        ADD_FAILURE() << "no mhod after the first " << chunk;
        return 0;
    }
    return mhod;
}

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

// The first playlist's name claims 0xCFCFCFCF bytes: libgpod reserves about 3.5 GB for it,
// finds the bytes missing, tolerates that, and never touches the reservation.
void reserve_for_a_missing_playlist_name(const scratch_dir& db)
{
    bytes data = read_file(db / "iTunesDB");
    const std::size_t name = first_mhod_in(data, "mhyp");  // the playlist's name
    ASSERT_NE(name, 0u);
    ASSERT_EQ(data[name + 12], 1);  // a title
    for (std::size_t i = 0; i < 4; ++i)
        data[name + 28 + i] = 0xCF;  // the string's length
    write_file(db / "iTunesDB", data);
}

// The first track's first string claims 1,207,959,596 bytes, as in a 2,800-byte database that
// fuzzing found: libgpod reserves that much zeroed before it finds the file too short. From
// the heap, calloc clears such a block whenever it starts in memory freed before; a fresh
// mapping is never touched.
void a_string_that_claims_a_gigabyte(const scratch_dir& db)
{
    bytes data = read_file(db / "iTunesDB");
    const std::size_t string = first_mhod_in(data, "mhit");
    ASSERT_NE(string, 0u);
    const bytes claimed = u32le({1'207'959'596});
    std::copy(claimed.begin(), claimed.end(), data.begin() + static_cast<long>(string) + 28);
    write_file(db / "iTunesDB", data);
}

// Endless mhods beside 2 MiB of On-The-Go playlists: their share counts in the limits.
void endless_mhods_beside_2_mib(const scratch_dir& db)
{
    endless_mhods(db);
    write_file(db / "OTGPlaylistInfo", bytes(2u << 20, 0));
}

// An On-The-Go playlist of 150,000 entries, each the first track: libgpod appends each to
// its list, walking the whole list every time, for far longer than the limit.
void a_huge_otg_playlist(const scratch_dir& db)
{
    constexpr std::uint32_t entries = 150'000;
    write_file(db / "OTGPlaylistInfo", text("mhpo") + u32le({0x14, 4, entries, 0}) + bytes(4 * entries, 0));
}

// Text where libgpod expects a track's dictionary: it dereferences NULL.
void text_in_play_counts_plist(const scratch_dir& db)
{
    write_file(db / "PlayCounts.plist",
               text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                    "<dict><key>tracks</key><array><string>x</string></array></dict>\n"
                    "</plist>\n"));
}

constexpr const char* unreadable_lines =
    "quelmar: the database is damaged or cut short: sync the iPod again with the desktop program\n"
    "quelmar: DB/iTunesDB: libgpod could not read it as an iTunesDB: Illegal seek to offset N (length L) in "
    "file 'DB/iTunesDB'.\n"
    "error opening DB/iTunesDB\n";

// 128 MiB plus 24 times the files' bytes, in whole MiB.
constexpr const char* endless_memory_128 =
    "quelmar: DB/iTunesDB: loading it needed more than 128 MiB of memory, the limit for a file of this size\n"
    "error opening DB/iTunesDB\n";
constexpr const char* beside_an_otg_playlist =
    "quelmar: beside it: \"OTGPlaylistInfo\"; if one is damaged, libgpod refuses the whole database: move it "
    "aside and run again (the On-The-Go playlists made on the iPod since its last sync are then left out)\n";
const std::string endless_memory_176 =
    beside_an_otg_playlist +
    std::string(
        "quelmar: DB/iTunesDB: loading it needed more than 176 MiB of memory, the limit for a file of "
        "this size\nerror opening DB/iTunesDB\n");
const std::string huge_otg_playlist_lines =
    beside_an_otg_playlist +
    std::string("quelmar: DB/iTunesDB: loading it took more than 5 s of CPU time, the "
                "limit for a file of this size\nerror opening DB/iTunesDB\n");
constexpr const char* endless_itunesstats_lines =
    "quelmar: beside it: \"iTunesStats\"; if one is damaged, libgpod refuses the whole database: move it "
    "aside "
    "and run again (the plays and ratings recorded on the iPod since its last sync are then left out)\n"
    "quelmar: DB/iTunesDB: loading it needed more than 128 MiB of memory, the limit for a file of this size\n"
    "error opening DB/iTunesDB\n";
constexpr const char* crash_in_plist_lines =
    "quelmar: beside it: \"PlayCounts.plist\"; if one is damaged, libgpod refuses the whole database: move "
    "it "
    "aside and run again (the plays and ratings recorded on the iPod since its last sync are then left out)\n"
    "quelmar: DB/iTunesDB: libgpod crashed while loading it (SIGSEGV)\n"
    "error opening DB/iTunesDB\n";

}  // namespace

class HostileDatabase : public ::testing::TestWithParam<hostile_case> {};

TEST_P(HostileDatabase, EndsInErrorOpeningWithinTheTimeAndMemoryLimits)
{
#if defined(__SANITIZE_ADDRESS__)
    if (GetParam().peak_below_mib)
        GTEST_SKIP() << "the address sanitizer writes the shadow of a reservation as it is made, so it is "
                        "resident";
#endif
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    GetParam().damage(db);
    const run_result r = quelmar({db / "iTunesDB"}, work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    std::string expected = GetParam().expected;
    for (std::size_t at = 0; (at = expected.find("DB/", at)) != std::string::npos;
         at += db.path().string().size()) {
        expected.replace(at, 2, db.path().string());
    }
    // The sanitizers' slow unwinder on every allocation (which libgpod's suppressions need),
    // or an emulator's translation of every instruction, makes a load that fills memory run
    // out of CPU time first.
#if defined(__SANITIZE_ADDRESS__)
    const bool slow_machine = true;
#else
    const bool slow_machine = emulator() != nullptr;
#endif
    const std::size_t memory = expected.find("loading it needed more than ");
    const std::string out_of_time =
        "loading it took more than " + std::to_string(GetParam().cpu_limit_s) + " s of CPU time";
    if (slow_machine && memory != std::string::npos && r.err.find(out_of_time) != std::string::npos)
        expected.replace(memory, expected.find('\n', memory) - memory,
                         out_of_time + ", the limit for a file of this size");
    EXPECT_EQ(seeks_as_n(r.err), banner + expected);
    // What the guard promises: the load stops at the first tick past its CPU limit (5 s for
    // this size, more beside large companions), after a start that takes well under a second
    // even under an emulator, and ticks sooner while memory fills fast, so that a load stands
    // at most a tenth past its memory limit.
    EXPECT_LT(r.cpu_seconds, static_cast<double>(GetParam().cpu_limit_s) + 2.0);
    EXPECT_TRUE(work.entries().empty());
    const long bound_kib =
        GetParam().peak_below_mib ? GetParam().peak_below_mib * 1024 : GetParam().limit_mib * 1024 * 11 / 10;
    // The kernel checks the timer at its own ticks, and only when the process runs then: on
    // a machine with far more runnable processes than CPUs a tick can come late enough for
    // libgpod to fill 25 MiB more. A guard that ticks too seldom stands past the bound in
    // every run; a late tick is one run's, so the best of three counts.
    std::string peaks = std::to_string(r.peak_kib);
    long best_kib = r.peak_kib;
    for (int again = 0; again < 2 && best_kib >= bound_kib; ++again) {
        scratch_dir retry;
        const long peak_kib = quelmar({db / "iTunesDB"}, retry).peak_kib;
        best_kib = std::min(best_kib, peak_kib);
        peaks += ", " + std::to_string(peak_kib);
    }
    EXPECT_LT(best_kib, bound_kib) << "peaks in KiB: " << peaks;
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
    // Small and large: the large one (12,000 tracks with 1,500-byte titles) loads for about
    // six of the limits' 50 ms ticks of CPU time, so the ticks see the reservation, and both
    // are read from a slow device (the open held up for 200 ms, four ticks' time that uses
    // no CPU: the ticks count CPU time, so the wait moves none of them).
    std::vector<track_spec> many_tracks;
    for (int i = 0; i < 12'000; ++i) {
        // Appended, not "A" + std::to_string(...): GCC 12 warns falsely (-Wrestrict) on that
        // at -O3, which a -Werror Release build turns into an error.
        std::string title = "Song ", artist = "A", path = ":M:F";
        title.append(std::to_string(i)).append(1500, 't');
        artist.append(std::to_string(i % 300));
        path.append(std::to_string(i % 50)).append(":").append(std::to_string(i)).append(".mp3");
        many_tracks.push_back({.title = title, .artist = artist, .ipod_path = path});
    }
    const std::vector<track_spec>& many = many_tracks;
    for (const std::vector<track_spec>* tracks : {&three_tracks, &many}) {
        SCOPED_TRACE(tracks->size());
        scratch_dir db, work, reference;
        ASSERT_TRUE(write_itunesdb(db / "iTunesDB", *tracks));
        ASSERT_EQ(quelmar({db / "iTunesDB"}, reference).status, 0);
        reserve_for_a_missing_playlist_name(db);
        run_options slow{work.path().string()};
        slow.wrapper = {
            "strace", "-o", "/dev/null", "-P", db / "iTunesDB", "-e", "inject=openat:delay_exit=200000"};
        const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, slow);
        EXPECT_LT(r.peak_kib, 256 * 1024);  // far below the 3.5 GB reserved
        if (sizeof(void*) < 8) {
            // 3.5 GB is more than a 32-bit process can address: refused with that cause.
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.ends_with(
                "quelmar: " + (db / "iTunesDB") +
                ": it claims more memory than this 32-bit machine can address\nerror opening " +
                (db / "iTunesDB") + "\n"))
                << r.err;
            EXPECT_TRUE(work.entries().empty());
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, progress_up_to(progress_lines.size()));
        for (const std::string& file : cache_files)
            EXPECT_EQ(read_file(work / file), read_file(reference / file)) << file;
    }
}

// Where the system gives no such reservation (a 32-bit address space, or here a 1 GiB limit
// on a 64-bit one), GLib's allocation fails and ends the process: the run names the claim,
// not a crash. (qemu-user reserves the whole 4 GiB of a 32-bit guest up front, so the
// limit is set on 64-bit machines alone.)
TEST(HostileDatabase, AReservationTheSystemRefusesIsNamed)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory needs more address space than the limit";
#endif
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    reserve_for_a_missing_playlist_name(db);
    run_options limited{work.path().string()};
    if (sizeof(void*) >= 8)
        limited.wrapper = {"prlimit", "--as=" + std::to_string(1ull << 30)};
    const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, limited);
    const std::string database = (db / "iTunesDB");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Loading iTunesDB\n");
    EXPECT_TRUE(
        r.err.ends_with("quelmar: " + database + ": it claims more memory than " +
                        (sizeof(void*) < 8 ? "this 32-bit machine can address" : "the system would give") +
                        "\nerror opening " + database + "\n"))
        << r.err;
    EXPECT_EQ(r.err.find("crashed"), std::string::npos) << r.err;
    EXPECT_TRUE(work.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HostileDatabase,
    ::testing::Values(
        hostile_case{"EndlessMhods", endless_mhods, endless_memory_128, 128},
        hostile_case{.name = "CompanionShareCounted",
                     .damage = endless_mhods_beside_2_mib,
                     .expected = endless_memory_176.c_str(),
                     .limit_mib = 176,
                     .cpu_limit_s = 7},
        hostile_case{"AHugeOtgPlaylist", a_huge_otg_playlist, huge_otg_playlist_lines.c_str(), 142},
        hostile_case{"EndlessITunesStats", endless_itunesstats, endless_itunesstats_lines, 128},
        hostile_case{"TextInPlayCountsPlist", text_in_play_counts_plist, crash_in_plist_lines, 128},
        hostile_case{"AStringThatClaimsAGigabyte", a_string_that_claims_a_gigabyte, unreadable_lines, 128,
                     128}),
    [](const auto& i) { return std::string(i.param.name); });

// The same claim in each artist string of a 200-track library in turn: from a heap that
// has reused its freed memory, such a run can clear the block and end at the memory limit,
// 170 MiB resident. Each must be refused as unreadable, far below the limit.
TEST(HostileDatabase, AClaimOfAGigabyteIsNeverTouchedWhereverItStands)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator has a heap of its own";
#endif
    std::vector<track_spec> tracks;
    for (int i = 0; i < 200; ++i) {
        std::string title = "Title ", artist = "Artist ", path = ":M:";
        title.append(std::to_string(i)).append(static_cast<std::size_t>(i % 7 * 13), 'x');
        artist.append(std::to_string(i % 9));
        path.append(std::to_string(i)).append(".mp3");
        tracks.push_back({.title = title, .artist = artist, .album = "Al", .ipod_path = path});
    }
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", tracks));
    const bytes written = read_file(db / "iTunesDB");
    const std::string tag = "mhod";
    const bytes claimed = u32le({1'207'959'596});
    std::string expected = banner + unreadable_lines;
    for (std::size_t at = 0; (at = expected.find("DB/", at)) != std::string::npos;
         at += db.path().string().size())
        expected.replace(at, 2, db.path().string());
    int artists = 0;
    for (auto at = written.begin();
         (at = std::search(at, written.end(), tag.begin(), tag.end())) != written.end(); ++at) {
        if (u32le_at(&*at + 12) != 4)  // an artist
            continue;
        ++artists;
        bytes data = written;
        std::copy(claimed.begin(), claimed.end(), data.begin() + (at - written.begin()) + 28);
        write_file(db / "iTunesDB", data);
        const run_result r = quelmar({db / "iTunesDB"}, work);
        ASSERT_EQ(seeks_as_n(r.err), expected) << "artist " << artists;
        ASSERT_LT(r.peak_kib, 128 * 1024) << "artist " << artists;
    }
    EXPECT_EQ(artists, 200);
}

// A device that fails while libgpod reads the database (an I/O error, as an unplugged iPod
// gives) is named as the device, with libgpod's reason, and no hint moves a file beside it:
// the "Play Counts" there holds good plays.
TEST(HostileDatabase, AFailingDeviceIsNamedNotTheDatabase)
{
    // A read that fails, or the file gone at libgpod's open (the first is quelmar's check).
    const struct {
        const char* name;
        std::vector<std::string> strace;
        const char* reason;
    } failures[] = {{"a read", {"-e", "trace=read", "-e", "inject=read:error=EIO"}, "Input/output error"},
                    {"libgpod's open",
                     {"-e", "trace=openat", "-e", "inject=openat:error=ENOENT:when=2"},
                     "No such file or directory"}};
    for (const auto& failure : failures)
        for (const bool with_play_counts : {false, true}) {
            SCOPED_TRACE(std::string(failure.name) +
                         (with_play_counts ? ", beside a Play Counts" : ", alone"));
            scratch_dir db, work;
            ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
            if (with_play_counts)
                write_file(db / "Play Counts",
                           text("mhdp") + u32le({0x60, 0x10, 3}) + bytes(0x60 - 16, 0) + bytes(3 * 16, 0));
            const std::string database = db / "iTunesDB";
            run_options failing{work.path().string()};
            failing.wrapper = {"strace", "-o", "/dev/null", "-P", database};
            failing.wrapper.insert(failing.wrapper.end(), failure.strace.begin(), failure.strace.end());
            const run_result r = run_binary(QUELMAR_BIN, {database}, failing);
            EXPECT_EQ(r.status, 1);
            // GLib's own words for the failed read vary by version; the system's reason ends them,
            // and no line comes between the cause and the last line.
            const std::string cause =
                "quelmar: " + database + ": the device failed or was unplugged while it was read: ";
            EXPECT_TRUE(r.err.starts_with(banner + cause)) << r.err;
            EXPECT_TRUE(
                r.err.ends_with(std::string(": ") + failure.reason + "\nerror opening " + database + "\n"))
                << r.err;
            EXPECT_EQ(r.err.find('\n', banner.size() + cause.size()) + 1, r.err.rfind("error opening "))
                << r.err;
            EXPECT_TRUE(work.entries().empty());
        }
}

// The second load reads a copy of the database (a hard link, or a whole copy on another
// device) in a folder of its own under TMPDIR: however it ends, the copy goes. A damaged
// "Play Counts" makes libgpod refuse the database, so a second load runs; a signal at the
// link that makes the copy ends it, as a stop signal or a crash (which ends the run by the
// same handler as a load past its limits). A copy that cannot be made is the cause itself.
TEST(HostileDatabase, TheSecondLoadLeavesNoCopyBehind)
{
    const struct {
        const char* name;
        std::vector<std::string> strace;  // options of strace, which runs the program
        const char* ending;               // in the cause line, or the stop line
        int status;
    } endings[] = {
        {"SIGINT at the link",
         {"-e", "inject=" + syscalls::link + ":signal=SIGINT"},
         "stopped by SIGINT while loading the database",
         130},
        // Raised in the process (the preloaded device aborts at the link): qemu-user takes a
        // SIGSEGV sent from outside for a fault of its own, and version 10 a SIGABRT too.
        {"SIGABRT at the link",
         {"-E", std::string("LD_PRELOAD=") + LYING_DEVICE, "-E", "LYING_DEVICE_MODE=crash-at-link"},
         "libgpod crashed while loading it (SIGABRT)",
         1},
        // No hard link (another device), and the copy's bytes cannot be read.
        {"a copy that cannot be made",
         {"-e", "inject=" + syscalls::link + ":error=EXDEV", "-e",
          "inject=" + syscalls::copy_data + ":error=EIO"},
         " to be read without the files beside it: Input/output error\nerror opening ",
         1},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        scratch_dir db, work, tmp;
        ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
        write_file(db / "Play Counts", text(std::string(6 * 28, 'x')));  // read, and no mhdp header
        run_options options{work.path().string()};
        options.env = {"TMPDIR=" + tmp.path().string()};  // on the database's device: a hard link
        options.wrapper = {"strace", "-o", "/dev/null"};
        options.wrapper.insert(options.wrapper.end(), ending.strace.begin(), ending.strace.end());
        const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, options);
        EXPECT_EQ(r.status, ending.status) << r.err;
        EXPECT_NE(r.err.find(ending.ending), std::string::npos) << r.err;
        EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();
        EXPECT_TRUE(work.entries().empty());
    }
}

// The second load's copy in a TMPDIR that cannot take it: the cause names the folder and the
// system's reason (a copy cut short by a full folder read "Input/output error"), and the
// hint that the first load's refusal supports, the file beside it, stays above it.
TEST(HostileDatabase, ASecondLoadWithoutRoomForItsCopySaysWhy)
{
    scratch_dir db, work, missing_parent;
    std::vector<track_spec> tracks;
    for (int i = 0; i < 40; ++i)
        tracks.push_back(
            {.title = "Title " + std::to_string(i), .ipod_path = ":M:" + std::to_string(i) + ".mp3"});
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", tracks));
    ASSERT_GT(std::filesystem::file_size(db / "iTunesDB"), 8u << 10);  // more than the full folder holds
    write_file(db / "Play Counts", text(std::string(6 * 28, 'x')));    // read, and no mhdp header
    const std::string path = db / "iTunesDB";
    const std::string lines_above =
        banner +
        "libgpod: Error parsing recent playcounts\n"
        "quelmar: beside it: \"Play Counts\"; if one is damaged, libgpod refuses the whole database: "
        "move it aside and run again (the plays and ratings recorded on the iPod since its last sync "
        "are then left out)\nquelmar: " +
        path + ": it could not be copied ";
    const std::string last = "\nerror opening " + path + "\n";
    {
        SCOPED_TRACE("TMPDIR missing");
        const std::string tmp = missing_parent / "missing";
        run_options options{work.path().string()};
        options.env = {"TMPDIR=" + tmp};
        const run_result r = run_binary(QUELMAR_BIN, {path}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, lines_above + "to be read without the files beside it: no folder could be made in " +
                             tmp + ": No such file or directory" + last);
    }
    const struct {
        const char* name;
        const char* options;
        std::string cause;  // after "copied "; TMP stands for the folder
    } full[] = {
        {"TMPDIR without a free inode", "nr_inodes=1",
         "to be read without the files beside it: no folder could be made in TMP: No space left on device"},
        {"TMPDIR with 4 KiB free", "size=4096",
         "to TMP/quelmar-XXXXXX to be read without the files beside it: No space left on device"},
    };
    for (const auto& c : full) {
        SCOPED_TRACE(c.name);
        const small_tmpfs tmp(c.options);
        if (!tmp.mounted) {
            std::printf("%s: skipped: %s\n", c.name, tmp.why_not.c_str());
            continue;
        }
        run_options options{work.path().string()};
        options.env = {"TMPDIR=" + tmp.dir.path().string()};
        const run_result r = run_binary(QUELMAR_BIN, {path}, options);
        EXPECT_EQ(r.status, 1);
        std::string err = r.err;
        // The private folder's random part.
        const std::string folder = tmp.dir.path().string() + "/quelmar-";
        if (const std::size_t at = err.find(folder); at != std::string::npos)
            err.replace(at + folder.size(), 6, "XXXXXX");
        std::string cause = c.cause;
        cause.replace(cause.find("TMP"), 3, tmp.dir.path().string());
        EXPECT_EQ(err, lines_above + cause + last);
        EXPECT_TRUE(tmp.dir.entries().empty());
    }
    EXPECT_TRUE(work.entries().empty());
}

// The load's time limit counts CPU time: a database whose read takes longer than the whole
// limit (5 s for this size) but uses no CPU converts. After the wait the read keeps the CPU
// busy for six of the limits' 50 ms ticks, at each of which a limit on elapsed time would
// stop the load.
TEST(Load, SlowDeviceIsNotRefused)
{
    scratch_dir db, work;
    ASSERT_TRUE(write_itunesdb(db / "iTunesDB", three_tracks));
    const unsigned long long limit_us =
        program::load_cpu_limit_us(std::filesystem::file_size(db / "iTunesDB"));
    run_options slow{work.path().string()};
    slow.env = {std::string("LD_PRELOAD=") + SLOW_DEVICE, "SLOW_DEVICE_FILE=iTunesDB",
                "SLOW_DEVICE_WAIT_MS=" + std::to_string(limit_us / 1000 + 1000), "SLOW_DEVICE_BUSY_MS=300"};
    const auto start = std::chrono::steady_clock::now();
    const run_result r = run_binary(QUELMAR_BIN, {db / "iTunesDB"}, slow);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, banner);
    EXPECT_EQ(work.entries(), cache_files);
    EXPECT_GT(waited, std::chrono::microseconds(limit_us)) << "the device was not slow";
}
