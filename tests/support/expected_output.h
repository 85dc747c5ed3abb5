// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the built quelmar prints and writes, spelled out for the end-to-end tests: an
// independent statement of the names and lines, not taken from the converter's code.

#include <regex>
#include <string>
#include <vector>

inline const std::string banner = "quelmar - iTunes DB to Orvane Tag Cache (little endian) converter 0.1\n\n";

inline const std::vector<std::string> progress_lines = {
    "Loading iTunesDB\n",          "Indexing\n",
    "Building table of Artists\n", "Building table of Albums\n",
    "Building table of Genres\n",  "Building table of Titles\n",
    "Building table of Paths\n",   "Building table of Composers\n",
    "Building master index\n"};

// The first `lines` progress lines, as standard output holds them.
inline std::string progress_up_to(std::size_t lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += progress_lines[i];
    return out;
}

// The seven files, in the order they are written (also their sorted order).
inline const std::vector<std::string> cache_files = {"tagcache_0.tcd",  "tagcache_1.tcd", "tagcache_2.tcd",
                                                     "tagcache_3.tcd",  "tagcache_4.tcd", "tagcache_5.tcd",
                                                     "tagcache_idx.tcd"};

// `err` with the numbers in libgpod's "Illegal seek to offset N (length L)" as N and L:
// where libgpod reads past the end of a damaged database depends on how libgpod's writer
// laid it out, which these tests do not pin.
inline std::string seeks_as_n(const std::string& err)
{
    static const std::regex seek("offset [0-9]+ \\(length [0-9]+\\)");
    return std::regex_replace(err, seek, "offset N (length L)");
}
