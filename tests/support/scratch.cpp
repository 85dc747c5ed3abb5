// SPDX-License-Identifier: GPL-2.0-or-later
// Scratch folders, file contents, tracks in memory.

#include "scratch.h"

#include "program/report.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Gives the tests throwaway folders, whole-file reads and writes, byte strings built by hand, and
// libgpod tracks held in memory. A folder lasts as long as its object, and memory_tracks likewise
// frees its tracks with itself, so anything taken from either must not outlive it. Failures to
// make, read or write surface as exceptions, which end the test that hit them.
scratch_dir::scratch_dir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "quelmar-test-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

scratch_dir::~scratch_dir()
{
    // With an error_code, remove_all reports failure without a filesystem exception, which would
    // end the test program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so without the sort a comparison with a fixed list
    // could fail by chance.
    std::sort(names.begin(), names.end());
    return names;
}

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bytes u32le(std::initializer_list<std::uint32_t> words)
{
    bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>(w >> (8 * i)));
    return out;
}

bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text(const std::string& s)
{
    return bytes(s.begin(), s.end());
}

memory_tracks::memory_tracks(const std::vector<track_spec>& specs) : records_(specs.size())
{
    for (const track_spec& row : specs)
        tracks_.push_back(new_track(row));
    for (std::size_t i = 0; i < records_.size(); ++i)
        records_[i].path_position = static_cast<std::int32_t>(i);
    // The pointers go into the elements of records_, so that vector must not grow or be replaced
    // after this.
    for (std::size_t i = 0; i < tracks_.size(); ++i)
        tracks_[i]->userdata = &records_[i];
}

memory_tracks::~memory_tracks()
{
    for (Itdb_Track* t : tracks_)
        itdb_track_free(t);
}

std::string printed(const tagcache::convert::maybe_failure& result)
{
    return result ? program::printed_text(*result) : "";
}
