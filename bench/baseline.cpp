// The part of a conversion no converter can avoid: libgpod loading the database and freeing it.

#include <cstdio>

#include <gpod/itdb.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s iTunesDB\n", argv[0]);
        return 1;
    }
    GError* error = nullptr;
    Itdb_iTunesDB* db = itdb_parse_file(argv[1], &error);
    if (!db)
        return 1;
    itdb_free(db);
    return 0;
}
