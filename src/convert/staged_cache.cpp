// SPDX-License-Identifier: GPL-2.0-or-later
// The check of the seven names, before the load (check_output) and again when the staged
// cache begins, and the staged cache's life: its stop frame, with the line a stop writes by
// where the replacement stands, and the staged files removed unless committed. (Their
// creation and read back: staged_files.cpp; the room: room.cpp; the commit: publish.cpp.)

#include "convert/staged_cache.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/printable.h"
#include "os/paths.h"
#include "os/signal_end.h"
#include "os/stop_frame.h"

namespace tagcache::convert {

namespace {

// Setting up the run's signals failed: nothing is written without the cleanup in place.
failure signal_failure(const char* step, int signal_number)
{
    return system_failure(std::string(step) + " SIG" + sigabbrev_np(signal_number), errno);
}

// Nothing at the seven names that a rename cannot replace, and no directory at a staged
// name, which a new file cannot replace. Whatever else stands at a staged name (a file,
// FIFO or link that a killed run left, or any other entry of that name) is ours to remove.
maybe_failure names_in_the_way(const std::array<std::string, cache_file_count>& names,
                               const std::array<std::string, cache_file_count>& staged)
{
    for (const std::string& name : names)
        if (const std::string cause = in_the_way(name); !cause.empty())
            return output_failure(name, located(name) + ": " + cause);
    // A directory at the name that `name`'s file is written or set aside under.
    const auto directory_at = [](const std::string& name, const std::string& path) -> maybe_failure {
        struct stat info = {};
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return output_failure(name, located(path) + ": a directory stands there");
        return {};
    };
    for (std::size_t i = 0; i < cache_file_count; ++i)
        if (maybe_failure bad = directory_at(names[i], staged[i]))
            return bad;
    return directory_at(names.back(), set_aside_name(names.back()));
}

std::array<std::string, cache_file_count> staged_names(const std::array<std::string, cache_file_count>& names)
{
    std::array<std::string, cache_file_count> staged;
    for (std::size_t i = 0; i < cache_file_count; ++i)
        staged[i] = staged_name(names[i]);
    return staged;
}

}  // namespace

// After "stopped by SIGINT: ", by cache_state.
const char* const staged_cache::state_lines[state_count] = {
    "the staged files were removed; the previous cache is unchanged", no_index_hint,
    "the new cache was already in place"};

maybe_failure check_output(const char* prefix)
{
    const std::array<std::string, cache_file_count> names = cache_file_names(prefix);
    if (maybe_failure bad = names_in_the_way(names, staged_names(names)))
        return bad;
    // A previous master index that a killed run had set aside is ours, like a staged file:
    // its tag files may already be gone.
    unlink(set_aside_name(names.back()).c_str());
    created_file probe = create_staged(names[0]);
    if (probe.failed)
        return probe.failed;
    close(probe.fd);
    unlink(staged_name(names[0]).c_str());
    return {};
}

staged_cache::staged_cache(const char* prefix, std::string_view line_prefix,
                           const std::array<std::uint64_t, cache_file_count>& sizes)
    : names_(cache_file_names(prefix)), staged_(staged_names(names_)), dir_(os::folder_of(prefix)),
      sizes_(sizes)
{
    error_ = names_in_the_way(names_, staged_);
    // A cache that does not fit ends before its first byte.
    if (!error_)
        error_ = check_room();
    if (!error_)
        take_cleanup_signals(line_prefix);
}

void staged_cache::take_cleanup_signals(std::string_view line_prefix)
{
    static_assert(state_count <= os::stop_frame::most_states);
    for (std::size_t i = 0; i < cache_file_count; ++i)
        frame_.remove_on_stop(i, staged_[i]);
    for (std::size_t state = 0; state < state_count; ++state)
        frame_.set_line(state, line_prefix, std::string(": ") + state_lines[state]);
    if (const int s = frame_.enter())
        error_ = signal_failure("setting the handler of", s);
}

staged_cache::~staged_cache()
{
    if (!committed_)
        remove_staged();
    // The frame before says, from now on, where this one left the folder.
    frame_.leave(static_cast<int>(frame_.state()));
}

const char* staged_cache::state_line(int state)
{
    return state_lines[state];
}

void staged_cache::remove_staged() const
{
    for (const std::string& path : staged_)
        unlink(path.c_str());
}

}  // namespace tagcache::convert
