// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the three-track library of the project's tests to the path given, with libgpod's
// own writer: the installed quelmar's input in the package's test.

#include <cstdio>

#include "itdb_writer.h"
#include "libraries.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ITUNESDB\n", argv[0]);
        return 2;
    }
    return write_itunesdb(argv[1], three_tracks) ? 0 : 1;
}
