// SPDX-License-Identifier: GPL-2.0-or-later
// libgpod's load: the input checked before libgpod reads it, the load run under its guard
// (load_guard), warnings capped; and its track list as an array.

#include "load/load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byte_order.h"
#include "common/printable.h"
#include "load/companions.h"
#include "load/load_guard.h"
#include "load/refused_load.h"
#include "load/track_ids.h"
#include "os/paths.h"

namespace program {

namespace convert = tagcache::convert;

unsigned long long load_cpu_limit_us(unsigned long long footprint_bytes)
{
    return 5'000'000ull + footprint_bytes * 1'000'000ull / (1ull << 20);
}

unsigned long long load_memory_limit(unsigned long long footprint_bytes)
{
    constexpr unsigned long long most = ~0ull / 2;
    const unsigned long long per_byte = memory_limit_per_byte;
    if (footprint_bytes > (most - memory_limit_base) / per_byte)
        return most;
    return memory_limit_base + per_byte * footprint_bytes;
}

warning_limit* warning_limit::active_ = nullptr;

warning_limit::warning_limit(bool quiet)
    : previous_(g_log_set_default_handler(count, nullptr)), outer_(active_), quiet_(quiet)
{
    active_ = this;
}

warning_limit::~warning_limit()
{
    active_ = outer_;
    g_log_set_default_handler(previous_, nullptr);
    if (not_shown_ > 0)
        std::fprintf(stderr, "(%u more warnings from libgpod not shown)\n", not_shown_);
}

void warning_limit::count(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    const own_code ours;
    note_glib_message(level, message);
    // The limit that lives now, not the one a handler was installed with: when an inner limit
    // puts this handler back, GLib gives it no data.
    warning_limit* limit = active_;
    if (!limit) {
        g_log_default_handler(domain, level, message, nullptr);
        return;
    }
    if (limit->quiet_)
        return;
    const char* text = message ? message : "";
    unsigned lines = 1;
    for (const char* c = text; *c; ++c)
        lines += *c == '\n';
    if (limit->not_shown_ == 0 && limit->lines_shown_ + lines <= max_shown_warnings) {
        limit->lines_shown_ += lines;
        std::fprintf(stderr, "libgpod: %s\n", text);
    } else {
        ++limit->not_shown_;
    }
}

namespace {

// "PATH: CAUSE", the cause line of a refused database.
std::string about(const char* path, const std::string& cause)
{
    return tagcache::printable(path) + ": " + cause;
}

// Why `path` cannot be the database, as far as it shows before libgpod reads it: missing,
// unreadable, a directory (naming the database inside it, when there is one), not a
// regular file, empty. libgpod would block on a FIFO and read a device without end.
convert::maybe_failure check_input(const char* path, const struct stat* info, int stat_error)
{
    if (stat_error != 0)
        return convert::error_opening(path, {about(path, std::strerror(stat_error))});
    if (S_ISDIR(info->st_mode)) {
        std::string dir = path;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        for (const char* inside : {"/iPod_Control/iTunes/iTunesDB", "/iTunes/iTunesDB", "/iTunesDB"}) {
            struct stat candidate = {};
            if (stat((dir + inside).c_str(), &candidate) == 0 && S_ISREG(candidate.st_mode))
                return convert::error_opening(
                    path, {"give " + tagcache::printable(dir + inside), about(path, "is a directory")});
        }
        return convert::error_opening(path, {about(path, "is a directory, not an iPod's iTunesDB")});
    }
    if (!S_ISREG(info->st_mode))
        return convert::error_opening(
            path,
            {about(path, std::string("is ") + convert::file_type(info->st_mode) + ", not a regular file")});
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return convert::error_opening(path, {about(path, std::strerror(errno))});
    // The compressed form (iTunesCDB): an mhbd header of at least 0xA9 bytes whose byte 0xA8
    // is 1, the records after it deflated. libgpod inflates it only when it loads a whole
    // iPod; its file reader takes the deflated records for damage.
    unsigned char header[0xA9] = {};
    const bool compressed = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                            std::memcmp(header, "mhbd", 4) == 0 &&
                            tagcache::get_u32(header + 4, tagcache::byte_order::little) >= sizeof header &&
                            header[0xA8] == 1;
    close(fd);
    if (info->st_size == 0)
        return convert::error_opening(path, {about(path, "is empty, not an iTunesDB")});
    if (compressed) {
        std::vector<std::string> causes;
        struct stat beside = {};
        const std::string folder = tagcache::os::folder_of(path);
        const std::string database = (folder == "/" ? "" : folder) + "/iTunesDB";
        if (stat(database.c_str(), &beside) == 0 && S_ISREG(beside.st_mode) &&
            (beside.st_ino != info->st_ino || beside.st_dev != info->st_dev))
            causes.push_back("give " + tagcache::printable(database) +
                             ", the uncompressed database beside it");
        causes.push_back(about(path,
                               "is a compressed iTunesDB (an iTunesCDB, as iTunes writes for later iPod "
                               "nanos), a form that libgpod's file reader does not read"));
        return convert::error_opening(path, std::move(causes));
    }
    return {};
}

constexpr const char* damaged_database =
    "the database is damaged or cut short: sync the iPod again with the desktop program";

}  // namespace

namespace {

// The files beside the database and what they mean for the load: the evidence behind its
// hints.
struct beside_database {
    std::vector<companion> files;
    play_file_check play;
    unsigned long long footprint;  // the bytes libgpod reads: the database's and theirs
    // For a crash or a load past its limits, which end the process from a signal handler:
    // the companions beside it may be the cause, and no second load can tell.
    std::string hint;
    // For a refused load: what is known to make libgpod refuse it, the name given or a
    // play-count file that it cannot read.
    std::string known;
};

beside_database look_beside(const std::string& dir, const std::string& file_name, bool given_companion,
                            unsigned long long bytes)
{
    beside_database b{
        companions_of(dir), given_companion ? play_file_check{} : check_play_file(dir), bytes, {}, {}};
    for (const companion& c : b.files)
        b.footprint += c.bytes;
    b.hint = given_companion ? companion_given_hint(dir, file_name) : companion_hint(b.play, b.files);
    b.known = given_companion || b.play.unreadable ? b.hint : std::string();
    return b;
}

// Why libgpod refused the database at `path`, with `reason`, as the run reports it: the
// cause, and above it the hint that the evidence supports. The evidence, in order: what was
// known before the load; a device that failed (no hint that moves a file, and no second
// load from it); a file that does not begin as an iTunesDB; and, with files beside it, a
// second load of the database alone, which blames them when it loads, and the database
// when it is refused too.
convert::failure explain_refusal(const char* path, const beside_database& beside,
                                 const libgpod_reason& reason, const limits& limit,
                                 std::string_view line_prefix)
{
    std::string why = beside.known;
    if (why.empty() && reason.device)
        return convert::error_opening(path, {about(path, device_failed + reason.text)});
    std::string cause = "libgpod could not read it as an iTunesDB";
    if (why.empty() && !begins_as_itunesdb(path)) {
        why = "it is not an iTunesDB: give the iPod's database, .../iPod_Control/iTunes/iTunesDB";
    } else if (why.empty()) {
        // With none beside it, the database alone is what was refused.
        const alone_result alone = beside.files.empty() ? alone_result{alone_result::refused, ""}
                                                        : loads_alone(path, line_prefix, limit);
        // What the first load showed still holds: a file beside it may be to blame.
        if (alone.verdict == alone_result::failed) {
            std::vector<std::string> causes;
            if (!beside.hint.empty())
                causes.push_back(beside.hint);
            causes.push_back(about(path, alone.why));
            return convert::error_opening(path, std::move(causes));
        }
        if (alone.verdict == alone_result::loads) {
            const std::vector<std::string> blamed = blamed_companions(beside.play, beside.files, reason.text);
            why = refused_for_hint(blamed);
            cause = "libgpod refuses it with " + quoted_names(blamed) + " beside it, and reads it without";
        } else if (alone.verdict == alone_result::refused) {
            why = damaged_database;
        }
    }
    if (!reason.text.empty())
        cause += ": " + reason.text;
    std::vector<std::string> causes;
    if (!why.empty())
        causes.push_back(why);
    causes.push_back(about(path, cause));
    return convert::error_opening(path, std::move(causes));
}

}  // namespace

loaded_database load_database(const char* path, const load_hooks& hooks)
{
    struct stat info = {};
    const int stat_error = stat(path, &info) == 0 ? 0 : errno;
    if (convert::maybe_failure bad = check_input(path, &info, stat_error))
        return {nullptr, std::move(bad)};
    const std::string file_name = tagcache::os::name_of(path);
    // "" or ending in '/', as the companions' functions take it.
    const std::string dir(path, std::strlen(path) - file_name.size());
    // A companion file given as the database has no companions of its own to speak of.
    const bool given_companion = is_companion_name(file_name);
    if (!given_companion)
        if (std::vector<std::string> causes = companion_in_the_way(dir); !causes.empty())
            return {nullptr, convert::error_opening(path, std::move(causes))};
    if (hooks.before_parse)
        hooks.before_parse(static_cast<unsigned long long>(info.st_size));
    const beside_database beside =
        look_beside(dir, file_name, given_companion, static_cast<unsigned long long>(info.st_size));
    // Before libgpod's own lines, which do not say why.
    if (!beside.play.notice.empty() && hooks.notice)
        hooks.notice(beside.play.notice);

    // libgpod's parser reaches quelmar's itdb_track_add, which needs libgpod's own.
    const char* missing = nullptr;
    if (!libgpod_track_add(&missing))
        return {nullptr,
                convert::error_opening(path, {std::string("libgpod's itdb_track_add cannot be found (") +
                                              missing + "): reinstall the package that holds libgpod.so.4"})};

    const limits limit{load_cpu_limit_us(beside.footprint), load_memory_limit(beside.footprint)};
    db_ptr db;
    libgpod_reason reason;
    {
        const load_guard guard(path, hooks.line_prefix, limit.cpu_us, limit.memory_bytes, beside.hint);
        if (guard.error())
            return {nullptr, guard.error()};
        GError* error = nullptr;
        db = parse(path, &error);
        if (!db)
            reason = take_reason(error);
    }
    if (db)
        return {std::move(db), {}};
    return {nullptr, explain_refusal(path, beside, reason, limit, hooks.line_prefix)};
}

std::vector<Itdb_Track*> tracks_of(GList* tracks)
{
    std::vector<Itdb_Track*> all;
    for (GList* cell = tracks; cell; cell = cell->next)
        all.push_back(static_cast<Itdb_Track*>(cell->data));
    return all;
}

}  // namespace program
