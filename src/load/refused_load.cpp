// SPDX-License-Identifier: GPL-2.0-or-later
// The evidence of a refused load: libgpod's reason, the file's first bytes, a second load of
// the database alone.

#include "load/refused_load.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "common/printable.h"
#include "load/load_guard.h"
#include "load/track_ids.h"
#include "os/paths.h"
#include "os/signal_end.h"

namespace program {

// Loads an iPod database through libgpod and, once that is refused, works out why. A failed parse
// leaves its GError to take_reason, which empties and frees it, so it can be read once.
// loads_alone runs the same two steps on a linked or copied file under its own guard, and turns a
// device error into failed rather than refused.
db_ptr parse(const char* file, GError** error)
{
    const unique_track_ids ids;
    return db_ptr(itdb_parse_file(file, error));
}

libgpod_reason take_reason(GError* error)
{
    if (!error || error_record_overwritten())
        return {};
    const bool device = error->domain == G_FILE_ERROR &&
                        (error->code == G_FILE_ERROR_IO || error->code == G_FILE_ERROR_NOENT ||
                         error->code == G_FILE_ERROR_NXIO || error->code == G_FILE_ERROR_NODEV);
    // The text is copied out before g_error_free releases the message it comes from.
    libgpod_reason reason{tagcache::printable(error->message ? error->message : ""), device};
    g_error_free(error);
    return reason;
}

bool begins_as_itunesdb(const char* path)
{
    char magic[4] = {};
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    const ssize_t n = read(fd, magic, sizeof magic);
    close(fd);
    const std::string_view head(magic, sizeof magic);
    // Only four bytes that were read and differ give false: a 3-byte file has n = 3 and gives
    // true.
    return n != static_cast<ssize_t>(sizeof magic) || head == "mhbd" || head == "dbhm";
}

alone_result loads_alone(const char* path, std::string_view line_prefix, const limits& limit)
{
    load_guard guard(path, line_prefix, limit.cpu_us, limit.memory_bytes, "", true);
    if (guard.error())
        return {};
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quelmar-XXXXXX";
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int s : tagcache::os::stop_signals)
        sigaddset(&stops, s);
    // A stop that arrives between mkdtemp and remove_on_end stays pending until the mask is
    // restored, when the guard already knows both paths.
    sigprocmask(SIG_BLOCK, &stops, &before);
    const bool made = mkdtemp(folder.data()) != nullptr;
    // Saved at once, since the calls before the message is built may change errno.
    const int not_made = errno;
    const std::string copy = folder + "/iTunesDB";
    if (made)
        guard.remove_on_end(copy, folder);  // before a signal can find it unnamed
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!made)
        return {alone_result::failed,
                "it could not be copied to be read without the files beside it: no folder "
                "could be made in " +
                    tagcache::printable(tagcache::os::folder_of(folder)) + ": " + std::strerror(not_made)};
    alone_result result;
    // A hard link cannot cross file systems, so any failure of link falls back to copying the
    // bytes.
    const int copied = link(path, copy.c_str()) == 0 ? 0 : tagcache::os::copy_file(path, copy);
    if (copied != 0) {
        result = {alone_result::failed,
                  "it could not be copied to " + tagcache::printable(folder) +
                      " to be read without the files beside it: " + std::strerror(copied)};
    } else {
        GError* error = nullptr;
        if (parse(copy.c_str(), &error)) {
            result.verdict = alone_result::loads;
        } else if (const libgpod_reason reason = take_reason(error); reason.device) {
            result = {alone_result::failed, device_failed + reason.text};
        } else {
            result.verdict = alone_result::refused;
        }
    }
    // The file goes first, as rmdir takes only an empty folder; the guard forgets the names last,
    // so an ending in between still removes what is left.
    unlink(copy.c_str());
    rmdir(folder.c_str());
    guard.remove_on_end("", "");
    return result;
}

}  // namespace program
