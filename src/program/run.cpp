// SPDX-License-Identifier: GPL-2.0-or-later
// The banner, the argument, the load and the exit status; the signal dispositions of the whole
// run.

#include "program/run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include <gpod/itdb.h>

#include "common/format.h"
#include "convert/failure.h"
#include "convert/staged_cache.h"
#include "load/huge_heap.h"
#include "load/load.h"
#include "os/paths.h"
#include "program/directory_lock.h"
#include "program/notices.h"
#include "program/pipeline.h"
#include "program/report.h"
#include "program/stop_lines.h"

namespace program {

namespace {

// On in builds that check for leaks: the database is freed and main returns.
constexpr bool free_at_exit = QUELMAR_FREE_AT_EXIT;

// Flushed at once, so a pipe or a log shows each stage before its work starts.
void progress(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// The notice that the cache goes where no firmware reads it, for the end of the run, where
// it stays in sight (before the nine progress lines it scrolls away).
struct wrong_place {
    std::string line;
    bool misplaced = false;  // the iPod's root or iPod_Control, where nothing reads the files
};

// The run's steps in order, each ending the run with why it failed.
tagcache::convert::maybe_failure run_steps(int argc, char** argv, wrong_place& wrong, stop_lines& stops)
{
    std::fputs("quelmar - iTunes DB to Orvane Tag Cache (little endian) converter 0.1\n\n", stderr);
    if (argc < 2)
        return tagcache::convert::failure{
            {}, std::string("usage: ") + (argc > 0 && argv[0] ? argv[0] : "quelmar") + " iTunesDB"};
    const char* database_path = argv[1];
    // Before anything else: the run would use no argument as the user meant it.
    if (tagcache::convert::maybe_failure misread = misread_arguments(argc, argv))
        return misread;
    const std::string cwd = tagcache::os::current_directory();
    if (const std::string ignored = ignored_arguments(argc, argv, cwd); !ignored.empty())
        notice(ignored);

    // First of all, so that a second run stops at once instead of after its load.
    const directory_lock lock(tagcache::os::folder_of(tagcache::cache_prefix));
    if (lock.error())
        return lock.error();
    stops.remove_before_load(
        tagcache::convert::staged_name(tagcache::cache_file_names(tagcache::cache_prefix)[0]));
    wrong.line = misplaced_cache(cwd);
    wrong.misplaced = !wrong.line.empty();
    if (!wrong.misplaced)
        wrong.line = other_device(database_path, cwd);
    // What can be told about the output before the load, so that it is not found after it.
    if (tagcache::convert::maybe_failure refused = tagcache::convert::check_output(tagcache::cache_prefix))
        return refused;

    progress("Loading iTunesDB\n");
    // Against a build without it, in the same rounds: 1.02-1.52 times as long on the tmpfs
    // (1.42-1.52 at 8,000 tracks), on a system whose setting is "madvise".
    loaded_database loaded = load_database(database_path, {program_prefix, notice, reserve_huge_heap});
    stops.loaded();
    if (loaded.failed)
        return loaded.failed;
    if (!loaded.db->tracks)
        notice("the database holds no tracks: the cache written is empty");
    tagcache::convert::maybe_failure write_failed =
        write_tag_cache(tracks_of(loaded.db->tracks), tagcache::cache_prefix, progress);
    // Freeing the database only hands its pages back to a process about to end.
    if (!write_failed && !free_at_exit)
        (void)loaded.db.release();
    return write_failed;
}

}  // namespace

int run(int argc, char** argv)
{
    // Against a build without it (nor the huge heap, which needs it), in the same rounds:
    // 1.03-1.66 times as long on the tmpfs, about 1.5 at 8,000 tracks.
    reuse_heap();
    // A closed standard output (| head) must not stop the conversion, and a file-size
    // limit must end in "error writing FILE" like a full disk, not in a silent death.
    tagcache::convert::maybe_failure failed;
    wrong_place wrong;
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        failed = tagcache::convert::system_failure("ignoring SIGPIPE and SIGXFSZ", errno);
    } else {
        try {
            // Before anything can be stopped: every stop, in any phase, says where it left the cache.
            stop_lines stops;
            failed = run_steps(argc, argv, wrong, stops);
        } catch (const std::bad_alloc&) {
            failed = tagcache::convert::failure{{}, "out of memory"};
        }
    }
    // Last of all on a success; before the cause and the last line of a failure.
    if (!wrong.line.empty()) {
        std::fflush(stdout);
        // Written where nothing reads it: the files are of no use there.
        notice(!failed && wrong.misplaced
                   ? wrong.line + "; the seven files written here (tagcache_*.tcd) can be removed"
                   : wrong.line);
    }
    if (!failed) {
        if constexpr (!free_at_exit) {
            // The cache is in place: leave without the exit handlers' teardown. What stdout
            // still holds goes out first; a closed stdout is no failure, as in a normal exit.
            std::fflush(nullptr);
            _exit(0);
        }
        return 0;
    }
    report(*failed);
    return 1;
}

}  // namespace program
