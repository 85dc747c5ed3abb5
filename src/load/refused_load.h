// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a refused load shows: libgpod's own reason, whether the file is an iTunesDB at all,
// and whether the database loads without the files beside it. The evidence behind the
// hints of load_database.

#include <string>
#include <string_view>

#include <gpod/itdb.h>

#include "load/load.h"

namespace program {

// The cause when reading the database failed in a system call: the device, not the data.
inline constexpr const char* device_failed = "the device failed or was unplugged while it was read: ";

// The load's limits, as load_guard takes them.
struct limits {
    unsigned long long cpu_us, memory_bytes;
};

// itdb_parse_file on `file`, within a load guard, with quelmar's ids for tracks without
// one. Judged by the pointer it returns; `error` gets the record libgpod fills, if any.
db_ptr parse(const char* file, GError** error);

// libgpod's own reason for refusing a database, from the error record it fills.
struct libgpod_reason {
    std::string text;     // escaped; "" when there is none to read
    bool device = false;  // reading failed as a failing or vanished device fails (EIO, ENOENT, ENXIO, ENODEV)
};

// Reads and releases the record that a refused load left, while the load's guard lives (a
// record that turned out freed would end in the guard's crash line, not in silence). Left
// alone when GLib said that libgpod set one record over another: it may be freed already.
libgpod_reason take_reason(GError* error);

// Whether the file at `path` begins as an iTunesDB does ("mhbd", in either byte order);
// true when that cannot be read, which claims nothing.
bool begins_as_itunesdb(const char* path);

// What a second load, of the database alone, showed.
struct alone_result {
    enum { untried, loads, refused, failed } verdict = untried;
    std::string why;  // for failed: the cause line's text
};

// Whether the database at `path` loads when it stands alone, without the files beside
// it: a hard link to it (or a copy) in a private temporary folder, loaded under the same
// limits. The guard comes first: a stop signal during the copy, or whatever ends the load,
// removes the copy and its folder too (the copy may be the whole database, on another
// device than the iPod). A copy that cannot be made, or read, is the cause itself.
alone_result loads_alone(const char* path, std::string_view line_prefix, const limits& limit);

}  // namespace program
