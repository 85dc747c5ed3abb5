// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Loading the iTunesDB through libgpod, with libgpod's faults contained.

#include <memory>
#include <vector>

#include <gpod/itdb.h>

#include "convert/failure.h"

namespace program {

struct db_free {
    void operator()(Itdb_iTunesDB* db) const { itdb_free(db); }
};
using db_ptr = std::unique_ptr<Itdb_iTunesDB, db_free>;

constexpr unsigned max_shown_warnings = 20;

// For its lifetime, GLib messages without a handler of their own (libgpod's warnings and
// criticals) go to standard error as "libgpod: MESSAGE", at most 20 lines of them; the
// destructor puts the previous handler function back (GLib does not hand out the data it
// was installed with, so it gets none; GLib's own default needs none) and reports how many
// were not shown as "(N more warnings from libgpod not shown)". A damaged database can make
// libgpod write warnings at about 120 MB a second.
// A quiet limit shows none of them (a second load repeats the first one's warnings). Limits
// nest: the innermost that lives takes the messages.
class warning_limit {
  public:
    explicit warning_limit(bool quiet = false);
    ~warning_limit();
    warning_limit(const warning_limit&) = delete;
    warning_limit& operator=(const warning_limit&) = delete;

  private:
    static void count(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer);
    static warning_limit* active_;  // the innermost that lives
    GLogFunc previous_;
    warning_limit* outer_;
    bool quiet_;
    unsigned lines_shown_ = 0;
    unsigned not_shown_ = 0;
};

// The load's limits, both by the footprint: the size of the database and the companion
// files beside it that libgpod reads with it ("Play Counts", "iTunesStats",
// "PlayCounts.plist", "OTGPlaylistInfo" and "OTGPlaylistInfo_N"). CPU time: 5 s plus 1 s
// per MiB of it. Resident memory: a base plus a multiple of it. Measured, a healthy library peaks at about
// 14 MiB plus at most twice that size (60 MiB under valgrind, 20 MiB with the address
// sanitizer); the limit leaves more than 4 times that on both parts (twice under valgrind).
constexpr unsigned long long memory_limit_base = 128ull << 20;
constexpr unsigned long long memory_limit_per_byte = 24;
unsigned long long load_cpu_limit_us(unsigned long long footprint_bytes);
unsigned long long load_memory_limit(unsigned long long footprint_bytes);

// The loaded database, or why there is none ("error opening PATH" with its cause).
struct loaded_database {
    db_ptr db;
    tagcache::convert::maybe_failure failed;
};

// itdb_parse_file on `path`, judged by the pointer it returns. A path that is missing,
// unreadable, empty or not a regular file once symlinks are followed (a directory, FIFO
// or device) is refused before libgpod reads anything; a directory that holds an iPod's
// database gets a hint naming it. Before libgpod reads, a line on standard error says why
// it will not use the play-count file beside the database (see check_play_file). When
// libgpod refuses the database, a hint says what to do about the companion files
// (companion_hint), or, when `path` is itself one of them, to give the iTunesDB instead.
// While libgpod runs, and only then:
// - a fatal signal in libgpod (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP), or a load
//   past either limit above (checked every 50 ms of CPU time, ITIMER_PROF, and sooner
//   while memory fills fast), ends the process with the hint, the cause ("libgpod crashed
//   while loading it (SIGSEGV)", the limit passed), "error opening PATH" and status 1 (no
//   output file exists yet): from the signal handler, which can only write texts
//   formatted before the load;
// - libgpod's warnings reach standard error, at most 20 lines of them, then one line
//   "(N more warnings from libgpod not shown)".
// The previous handlers are back when it returns. The error record libgpod fills is never
// read or released: on some damaged databases it has already been freed.
// What the load needs from the program that runs it.
struct load_hooks {
    // The program's prefix of its own lines, for the lines prepared for the signal handlers.
    std::string_view line_prefix;
    // Where a notice goes (a play-count file that libgpod will skip), when it is known:
    // before libgpod reads, so that it stands above libgpod's own lines. None: dropped.
    void (*notice)(const std::string& line) = nullptr;
    // Called with the file's size once the file has passed the checks, just before libgpod
    // reads it: the run's heap setting for a large load.
    void (*before_parse)(unsigned long long bytes) = nullptr;
};
loaded_database load_database(const char* path, const load_hooks& hooks);

// The track pointers of libgpod's list, in database order.
std::vector<Itdb_Track*> tracks_of(GList* tracks);

}  // namespace program
