// SPDX-License-Identifier: GPL-2.0-or-later
// The companion files of an iTunesDB: which stand beside it, which one libgpod reads, and
// what to say when it will not use it.

#include "load/companions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/printable.h"
#include "convert/failure.h"

namespace program {

namespace {

// The play-count files in the order libgpod looks for them, and the bytes of a header
// shorter than which it skips a file without a word (the property list has none).
struct play_file_kind {
    const char* name;
    unsigned long long header_bytes;
};
// The order matters: check_play_file and companion_in_the_way stop at the first name that exists.
// With 1 as its size, the third file is too short only when it is empty.
constexpr play_file_kind play_files[] = {{tagcache::play_count_files[0], 96},
                                         {tagcache::play_count_files[1], 6},
                                         {tagcache::play_count_files[2], 1}};
// Compares the counts only: a name added to the shared list without a header size here stops the
// build.
static_assert(std::size(play_files) == std::size(tagcache::play_count_files));

// The On-The-Go playlists: "OTGPlaylistInfo", then "OTGPlaylistInfo_1" on.
constexpr std::string_view otg_stem = "OTGPlaylistInfo";

constexpr const char* plays_left_out = "libgpod skips it, so the plays and ratings it holds are left out";

}  // namespace

// The result lists the play-count files first, then the playlists by number. `dir` is joined to
// the names as it is, so it must be "" or end in '/'.
std::vector<companion> companions_of(const std::string& dir)
{
    std::vector<companion> found;
    const auto add = [&](const std::string& name) {
        struct stat info = {};
        // stat follows links, so a link to a regular file is listed with its target's size.
        if (stat((dir + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        found.push_back({name, static_cast<unsigned long long>(info.st_size)});
        return true;
    };
    for (const play_file_kind& kind : play_files)
        add(kind.name);
    add(std::string(otg_stem));
    // The condition does the work, and the first number not found ends the search: with _1 and _3
    // present, only _1 is listed.
    for (int i = 1; add(std::string(otg_stem) + "_" + std::to_string(i)); ++i) {
    }
    return found;
}

// The two lambdas share `cause`: `stands` fills it for a file of the wrong type, and `in_the_way`
// puts it under the hint. While it is empty, nothing found so far is in the way.
std::vector<std::string> companion_in_the_way(const std::string& dir)
{
    // Whether `name` stands there, and if so, why it is in the way (nothing for a regular file).
    std::string cause;
    // libgpod reads an OTG file whatever its size, a play-count file only from its header's.
    const auto stands = [&](const std::string& name, bool read_at_any_size) {
        struct stat info = {};
        if (stat((dir + name).c_str(), &info) != 0)
            return false;
        if (!S_ISREG(info.st_mode))
            cause = tagcache::printable(dir + name) + ": is " + tagcache::convert::file_type(info.st_mode) +
                    ", not a regular file that libgpod can read" +
                    (S_ISFIFO(info.st_mode) && read_at_any_size ? " (it would wait on it for ever)" : "");
        // True means only that something of that name exists, so callers must also look at
        // `cause`.
        return true;
    };
    const auto in_the_way = [&](const std::string& name) -> std::vector<std::string> {
        return {"move \"" + name +
                    "\" away from the iTunesDB and run again: libgpod reads a file of that name "
                    "beside it",
                cause};
    };
    for (const play_file_kind& kind : play_files)
        if (stands(kind.name, false)) {
            if (!cause.empty())
                return in_the_way(kind.name);
            // A regular file here ends the search, because libgpod opens no later play-count file:
            // a directory under a later name does no harm.
            break;
        }
    std::string name(otg_stem);
    // `name` is built for the next round at the end of the body, so the bare name is tried first,
    // then _1, _2 and on to the first gap.
    for (int i = 1; stands(name, true); ++i) {
        if (!cause.empty())
            return in_the_way(name);
        name = std::string(otg_stem) + "_" + std::to_string(i);
    }
    return {};
}

bool is_companion_name(const std::string& file_name)
{
    for (const play_file_kind& kind : play_files)
        if (file_name == kind.name)
            return true;
    // A prefix test, wider than the numbered names that companions_of looks for: any ending after
    // the stem is accepted.
    return file_name.starts_with(otg_stem);
}

play_file_check check_play_file(const std::string& dir)
{
    for (const play_file_kind& kind : play_files) {
        const std::string path = dir + kind.name;
        struct stat info = {};
        if (stat(path.c_str(), &info) != 0)
            continue;
        play_file_check check{kind.name};
        // Opened only to learn whether reading is allowed; nothing is read. O_NONBLOCK keeps the
        // open from waiting on a FIFO that has no writer.
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            check.unreadable = true;
            check.notice = tagcache::printable(path) + ": " + std::strerror(errno);
            return check;
        }
        close(fd);
        const auto bytes = static_cast<unsigned long long>(info.st_size);
        // The empty case comes first because 0 is also below every header size. A "Play Counts" of
        // 50 bytes takes the next branch and is reported as shorter than its 96-byte header.
        if (S_ISREG(info.st_mode) && bytes == 0)
            check.notice = tagcache::printable(path) + ": empty; " + plays_left_out;
        else if (S_ISREG(info.st_mode) && bytes < kind.header_bytes)
            check.notice = tagcache::printable(path) + ": " + std::to_string(bytes) +
                           " bytes, shorter than its " + std::to_string(kind.header_bytes) +
                           "-byte header; " + plays_left_out;
        return check;
    }
    return {};
}

std::string companion_hint(const play_file_check& play, const std::vector<companion>& beside)
{
    // This comes before the list of names because the cause is already known, and moving the file
    // away would lose the plays that read access would keep.
    if (play.unreadable)
        return "\"" + play.name +
               "\" beside it cannot be read: give quelmar read access to it and run again (moving it aside "
               "would leave out the plays and ratings recorded on the iPod since its last sync)";
    std::vector<std::string> names;
    bool plays = false, playlists = false;
    for (const companion& c : beside) {
        names.push_back(c.name);
        (c.name.starts_with(otg_stem) ? playlists : plays) = true;
    }
    if (names.empty())
        return "";
    // At least one flag is set once `names` is not empty, so no playlists means play-count files
    // alone.
    const char* left_out = !playlists ? "the plays and ratings recorded on the iPod since its last sync"
                           : !plays   ? "the On-The-Go playlists made on the iPod since its last sync"
                                    : "the plays, ratings and On-The-Go playlists recorded on the iPod since "
                                      "its last sync";
    return "beside it: " + quoted_names(names) +
           "; if one is damaged, libgpod refuses the whole database: move it aside and run again (" +
           left_out + " are then left out)";
}

std::vector<std::string> blamed_companions(const play_file_check& play, const std::vector<companion>& beside,
                                           const std::string& reason)
{
    // A name found in libgpod's message settles the blame on that one file; an empty message falls
    // through to the list below.
    for (const companion& c : beside)
        if (!reason.empty() && reason.find(c.name) != std::string::npos)
            return {c.name};
    std::vector<std::string> names;
    for (const companion& c : beside)
        // libgpod reads one play-count file, the first there is, and every OTG file.
        if (c.name == play.name || c.name.starts_with(otg_stem))
            names.push_back(c.name);
    return names;
}

// The separator goes in only once something has been written, so an empty list gives "".
std::string quoted_names(const std::vector<std::string>& names)
{
    std::string quoted;
    for (const std::string& name : names)
        quoted += (quoted.empty() ? "\"" : ", \"") + name + "\"";
    return quoted;
}

std::string refused_for_hint(const std::vector<std::string>& blamed)
{
    // A name without the playlist stem is taken for a play-count file, and one such name is enough
    // to choose the wording about plays.
    const bool plays = std::any_of(blamed.begin(), blamed.end(),
                                   [](const std::string& name) { return !name.starts_with(otg_stem); });
    return "move " + quoted_names(blamed) + " aside and run again (" +
           (plays ? "the plays and ratings recorded on the iPod since its last sync"
                  : "the On-The-Go playlists made on the iPod since its last sync") +
           " are then left out)";
}

std::string companion_given_hint(const std::string& dir, const std::string& file_name)
{
    const std::string database = dir + "iTunesDB";
    struct stat info = {};
    const std::string what =
        "\"" + file_name + "\" is a file that libgpod reads beside the iTunesDB, not the database";
    // The full path is offered only when a regular file stands there; otherwise the hint names the
    // iTunesDB in general words.
    if (stat(database.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return "give " + tagcache::printable(database) + ": " + what;
    return what + ": give the iTunesDB beside it";
}

}  // namespace program
