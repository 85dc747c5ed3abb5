// SPDX-License-Identifier: GPL-2.0-or-later
// The path order, the track index records, the library check and the staged cache's signals.

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "program/library_check.h"
#include "program/path_order.h"
#include "program/pipeline.h"
#include "scratch.h"

// Runs the driver's steps one at a time on small in-memory libraries, without a real iTunesDB.
// Specs become tracks, tracks become columns, and the sorter or the library check works on those
// columns; a passing check prints nothing. The signal test goes further and writes a cache to a
// scratch folder. There a progress callback samples the process's signal handlers into two
// globals, which the test resets before a run and reads after it.
TEST(PathOrder, StableByUnsignedBytesInColonForm)
{
    tagcache::column_sorter sorter;
    // Were ':' sorted as '/' (0x2F), "a:b" would come before "a0"; were bytes signed, 0xC3 would
    // be negative and come before "A".
    memory_tracks t({{.ipod_path = "a:b"},
                     {.ipod_path = "a0"},
                     {.ipod_path = "x"},
                     {},
                     {.ipod_path = "x"},
                     {.ipod_path = "\xc3\xa9"},
                     {.ipod_path = "A"}});
    const program::path_order order = program::make_path_order(
        tagcache::copy_columns(t.tracks())[number(tagcache::tag_kind::path)], sorter);
    // absent, "A", "a0", "a:b" (0x30 < 0x3A), "x" twice in database order, then the byte 0xC3.
    EXPECT_EQ(order.positions, (std::vector<std::uint32_t>{3, 6, 1, 0, 2, 4, 5}));
}

TEST(TrackRecords, CarryThePathPositionAndAreDetachedByTheirOwner)
{
    memory_tracks t({{.ipod_path = "b"}, {.ipod_path = "a"}});
    std::vector<Itdb_Track*> tracks = t.tracks();
    for (Itdb_Track* track : tracks)
        track->userdata = nullptr;
    {
        // Path order lists track 1 ("a") and then track 0 ("b"), so slot 6 holds 0 for t[1] and 1
        // for t[0].
        const std::vector<std::uint32_t> by_path = {1, 0};
        const tagcache::track_records records(tracks, by_path);
        EXPECT_EQ(tagcache::record_of(t[1]).slot[6], 0);
        EXPECT_EQ(tagcache::record_of(t[0]).slot[6], 1);
        EXPECT_EQ(&tagcache::record_of(t[0]), &records.all()[0]);  // records stand in database order
        EXPECT_EQ(&tagcache::record_of(t[1]), &records.all()[1]);
    }
    // The block has ended and the records are gone, so a pointer left in userdata would dangle.
    for (Itdb_Track* track : tracks)
        EXPECT_EQ(track->userdata, nullptr);
}

namespace {

// The same track listed `count` times: the check only counts.
std::vector<Itdb_Track*> repeated(Itdb_Track* track, std::size_t count)
{
    return std::vector<Itdb_Track*>(count, track);
}

}  // namespace

TEST(LibraryCheck, HoldsAtMost65535Tracks)
{
    memory_tracks t({{.ipod_path = ":a"}});
    // Title and path entries hold a 16-bit position, and 65535 marks a merged entry. With 65535
    // tracks the last position is 65534; one more track would need the mark itself.
    const std::vector<Itdb_Track*> full = repeated(t[0], 65535), over = repeated(t[0], 65536);
    EXPECT_EQ(printed(program::check_library(full, tagcache::copy_columns(full))), "");
    EXPECT_EQ(printed(program::check_library(over, tagcache::copy_columns(over))),
              "too many tracks: 65536, the tag cache holds at most 65535\n");
}

// The parameter is the tag kind, 0 to 5, the same number as in the tag file's name.
class LongValue : public ::testing::TestWithParam<int> {};

// An entry's 16-bit length counts the text and its zero byte, rounded up to a multiple of 4. 65531
// bytes need exactly 65532; 65532 bytes need 65533, which rounds to 65536 and no longer fits.
TEST_P(LongValue, RefusedFrom65532BytesInEveryKind)
{
    const auto kind = static_cast<std::size_t>(GetParam());
    auto spec_with = [kind](std::size_t length) {
        track_spec s{.ipod_path = ":iPod_Control:Music:F00:LONG.mp3"};
        // The order must follow the kind numbers, since kind picks the field. Kind 4 overwrites
        // the path set above, so the message then carries the long value itself.
        std::optional<std::string>* fields[] = {&s.artist, &s.album,     &s.genre,
                                                &s.title,  &s.ipod_path, &s.composer};
        *fields[kind] = std::string(length, 'x');
        return s;
    };
    memory_tracks fits({spec_with(65531)});
    memory_tracks too_long({spec_with(65532)});
    EXPECT_EQ(printed(program::check_library(fits.tracks(), tagcache::copy_columns(fits.tracks()))), "");
    const std::string expected_path =
        kind == 4 ? std::string(65532, 'x') : ":iPod_Control:Music:F00:LONG.mp3";
    EXPECT_EQ(printed(program::check_library(too_long.tracks(), tagcache::copy_columns(too_long.tracks()))),
              "tag value too long in track " + expected_path + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LongValue, ::testing::Range(0, 6));

TEST(LibraryCheck, NamesTheFirstTrackWithATooLongValueEvenWithoutPath)
{
    // Artist is a lower kind than title, so a check going kind by kind would name ":later" first.
    // Going track by track stops at the second one.
    memory_tracks t(
        {{.title = std::string(10, 't'), .ipod_path = ":fine"},
         {.title = std::string(70000, 't')},
         {.title = std::string(80000, 't'), .artist = std::string(90000, 'a'), .ipod_path = ":later"}});
    EXPECT_EQ(printed(program::check_library(t.tracks(), tagcache::copy_columns(t.tracks()))),
              "tag value too long in track (no path)\n");
}

// The path comes from the database: it reaches the terminal escaped, like the dump's values.
TEST(LibraryCheck, PathInTheMessageIsEscaped)
{
    // The long title only provokes the message. A backslash is doubled so that it can't pass for
    // an escape, and the UTF-8 bytes stay as they are.
    memory_tracks t({{.title = std::string(65532, 't'), .ipod_path = ":\x1b]0;x\x07:\x1b[2J\\\x7f\xc3\xa9"}});
    EXPECT_EQ(printed(program::check_library(t.tracks(), tagcache::copy_columns(t.tracks()))),
              "tag value too long in track :\\x1b]0;x\\x07:\\x1b[2J\\\\\\x7f\xc3\xa9\n");
}

namespace {

using handler = void (*)(int);

handler handler_of(int signal_number)
{
    struct sigaction action {};
    // A null new action makes sigaction report the current handler without changing it.
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

void test_handler(int) {}

handler sigint_during_run = nullptr, sighup_during_run = nullptr;

void note_handlers(const char* line)
{
    // This line must come in the failed run too, or the samples would stay null.
    if (std::string_view(line) == "Building master index\n") {
        sigint_during_run = handler_of(SIGINT);
        sighup_during_run = handler_of(SIGHUP);
    }
}

}  // namespace

// While the staged files exist, SIGINT, SIGTERM and SIGHUP remove them, except a signal
// that was ignored (nohup); afterwards, whether the run succeeded or failed, the caller's
// handlers are back, and no handler is left pointing at files that are gone.
TEST(StagedCache, TakesTheCleanupSignalsOnlyWhileItLives)
{
    const handler before[] = {test_handler, test_handler, SIG_IGN};
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (std::size_t i = 0; i < 3; ++i)
        std::signal(signals[i], before[i]);
    for (const bool in_the_way : {false, true}) {
        SCOPED_TRACE(in_the_way ? "failed run" : "good run");
        scratch_dir dir;
        // A directory at the index's staging name makes the run fail.
        if (in_the_way)
            std::filesystem::create_directory(dir / "tagcache_idx.tcd.tmp");
        memory_tracks t({{.artist = "A", .ipod_path = ":a"}, {.ipod_path = ":b"}});
        const std::string prefix = dir / "tagcache";
        sigint_during_run = sighup_during_run = nullptr;
        // The result holds a value on failure, so has_value() must equal in_the_way.
        EXPECT_EQ(program::write_tag_cache(t.tracks(), prefix.c_str(), note_handlers).has_value(),
                  in_the_way);
        EXPECT_NE(sigint_during_run, test_handler);
        // Null would mean that no sample was taken, or that SIGINT had its default action.
        EXPECT_NE(sigint_during_run, nullptr);
        EXPECT_EQ(sighup_during_run, SIG_IGN);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(handler_of(signals[i]), before[i]) << "signal " << signals[i];
    }
    // Handlers belong to the whole process, and an ignored SIGHUP would even pass through exec to
    // programs started later.
    for (const int s : signals)
        std::signal(s, SIG_DFL);
}
