// SPDX-License-Identifier: GPL-2.0-or-later
// How quelmar prints a failure: its own lines with the program's name, the fixed last
// lines as they stand.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "convert/failure.h"
#include "program/report.h"

// Builds failures by hand and through the convert helpers, then compares the whole printed text of
// each, so a change in line order, prefix or final newline shows up here.
TEST(Report, FormatPrefixesCausesAndTheProgramsOwnLastLineOnly)
{
    // The error number picks the wording: ENOSPC adds ": No space left on device" after the
    // action, while 0 carries no system reason and gives "renaming q.tcd.tmp failed". The first
    // row has no causes, so its usage line prints alone.
    const struct {
        tagcache::convert::failure f;
        std::string printed;
    } cases[] = {
        {{{}, "usage: quelmar iTunesDB"}, "usage: quelmar iTunesDB\n"},
        {{{"give X", "Y: is a directory"}, "error opening Y"},
         "quelmar: give X\nquelmar: Y: is a directory\nerror opening Y\n"},
        {tagcache::convert::system_failure("ignoring SIGPIPE and SIGXFSZ", EINVAL),
         "quelmar: ignoring SIGPIPE and SIGXFSZ: Invalid argument\n"},
        {tagcache::convert::write_failure("q.tcd", "writing q.tcd.tmp in /d", ENOSPC),
         "quelmar: writing q.tcd.tmp in /d: No space left on device\nerror writing q.tcd\n"},
        {tagcache::convert::write_failure("q.tcd", "renaming q.tcd.tmp", 0),
         "quelmar: renaming q.tcd.tmp failed\nerror writing q.tcd\n"},
        {tagcache::convert::output_failure("q.tcd", "why"), "quelmar: why\nerror opening q.tcd for output\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(program::printed_text(c.f), c.printed);
    // A notice goes through cause_line without any failure, and must get the same prefix and
    // newline.
    EXPECT_EQ(program::cause_line("a notice"), "quelmar: a notice\n");
}
