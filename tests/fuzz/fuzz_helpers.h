// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What both fuzz targets need: a check that ends the run, and a folder of their own.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace fuzz {

// Aborts with `what` on standard error unless `ok`: the fuzzer then keeps the input.
inline void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// A folder of this process's own under TMPDIR (scripts/fuzz points it at a tmpfs, so that
// no run flushes to a disk), removed with what it holds when the fuzzer exits.
struct private_folder {
    std::string path;
    explicit private_folder(const char* name)
    {
        std::string templ =
            (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        check(mkdtemp(templ.data()) != nullptr, "mkdtemp");
        path = templ;
    }
    ~private_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    private_folder(const private_folder&) = delete;
    private_folder& operator=(const private_folder&) = delete;
};

}  // namespace fuzz
