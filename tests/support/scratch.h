// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Fixtures shared by the tests: scratch folders, file contents, in-memory
// tracks, little-endian literals and readers.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gpod/itdb.h>

#include "common/format.h"
#include "convert/failure.h"
#include "convert/output_file.h"
#include "convert/track_index.h"
#include "itdb_writer.h"
#include "little_endian.h"

using bytes = std::vector<unsigned char>;

// Table rows print as their name, so test lists and failures show which row it was.
template <class row>
concept named_row = std::is_constructible_v<std::string, decltype(std::declval<const row&>().name)>;
void PrintTo(const named_row auto& r, std::ostream* out)
{
    *out << r.name;
}

// The emulator that the suite runs under (scripts/test-arch names it in
// QUELMAR_TEST_EMULATOR, "qemu-aarch64" say), or null on the machine's own processor.
inline const char* emulator()
{
    const char* name = std::getenv("QUELMAR_TEST_EMULATOR");
    return name && *name ? name : nullptr;
}

// A fresh folder under the system's temporary directory, removed with everything in it.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> entries() const;  // sorted names of what the folder holds

  private:
    std::filesystem::path path_;
};

// The handler function `signal_number` has now (SIG_DFL, SIG_IGN or a handler).
inline void (*handler_of(int signal_number))(int)
{
    struct sigaction action = {};
    sigaction(signal_number, nullptr, &action);
    return action.sa_handler;
}

// What the program would print for `result` on standard error ("" for none): its causes,
// each as "quelmar: LINE", then its message.
std::string printed(const tagcache::convert::maybe_failure& result);

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);

// 32-bit words, little-endian; join pieces with +.
bytes u32le(std::initializer_list<std::uint32_t> words);
bytes operator+(bytes a, const bytes& b);
bytes text(const std::string& s);  // the bytes of s, no terminator
// The magic that begins every file of the cache, as it lies in the file.
inline const bytes magic_bytes = {0x06, 0x48, 0x43, 0x54};

// What a stage says as the program runs it: `build(later)`, then the flush and read back
// it left to `later`.
template <class stage> tagcache::convert::maybe_failure finished(stage&& build)
{
    tagcache::convert::deferred_checks later;
    if (tagcache::convert::maybe_failure failed = build(later))
        return failed;
    return later.check_all();
}

// The row's value of `kind` (the path is `ipod_path`).
inline std::optional<std::string>& field_of(track_spec& row, tagcache::tag_kind kind)
{
    std::optional<std::string>* fields[] = {&row.artist, &row.album,     &row.genre,
                                            &row.title,  &row.ipod_path, &row.composer};
    return *fields[number(kind)];
}
inline const std::optional<std::string>& field_of(const track_spec& row, tagcache::tag_kind kind)
{
    return field_of(const_cast<track_spec&>(row), kind);
}

// Numbers from a fixed seed (a linear congruential generator): the same on every machine
// and run, so that a large generated case fails the same way again.
class seeded_numbers {
  public:
    explicit seeded_numbers(std::uint32_t seed) : x_(seed) {}
    // The next number, of 24 bits.
    std::uint32_t next()
    {
        x_ = x_ * 1103515245u + 12345u;
        return x_ >> 8;
    }

  private:
    std::uint32_t x_;
};

// Tracks made with itdb_track_new, in table order, with track index records of their own
// attached in table order (record i holds path position i unless set otherwise), for the
// writers' tests; the program's own records come from tagcache::convert::track_records.
class memory_tracks {
  public:
    explicit memory_tracks(const std::vector<track_spec>& specs);
    ~memory_tracks();
    memory_tracks(const memory_tracks&) = delete;
    memory_tracks& operator=(const memory_tracks&) = delete;
    const std::vector<Itdb_Track*>& tracks() const { return tracks_; }
    Itdb_Track* operator[](std::size_t i) const { return tracks_[i]; }
    tagcache::convert::track_index_record& record(std::size_t i) { return records_[i]; }
    std::span<tagcache::convert::track_index_record> records() { return records_; }

  private:
    std::vector<Itdb_Track*> tracks_;
    std::vector<tagcache::convert::track_index_record> records_;
};
