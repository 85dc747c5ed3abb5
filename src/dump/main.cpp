// quelmar-dump [--check] [DIR]: checks the tag cache in DIR (the current directory when
// absent) and prints the library it holds, one line per master index entry.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dump/cache_reader.h"

namespace {

// Tabs, newlines and backslashes in a value would break the columns: they are escaped.
void put_value(std::string_view value)
{
    for (const char c : value) {
        switch (c) {
        case '\t': std::fputs("\\t", stdout); break;
        case '\n': std::fputs("\\n", stdout); break;
        case '\r': std::fputs("\\r", stdout); break;
        case '\\': std::fputs("\\\\", stdout); break;
        default: std::fputc(c, stdout);
        }
    }
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--check] [DIR]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "quelmar-dump";
    bool check_only = false;
    const char* dir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            check_only = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usage(program);
        else if (!dir)
            dir = argv[i];
        else
            return usage(program);
    }
    if (!dir)
        dir = ".";

    dump::cache_reader cache;
    dump::cache_error error;
    if (!cache.load(dir, error)) {
        std::fprintf(stderr, "%s/%s: offset %llu: %s\n", dir, error.file.c_str(),
                     static_cast<unsigned long long>(error.offset), error.what.c_str());
        return 1;
    }
    if (check_only) {
        std::printf("%s: tag cache is whole, %u tracks\n", dir, cache.track_count());
        return 0;
    }
    // Columns: entry, path, title, artist, album, genre, composer, then fields 6-11.
    static const int text_columns[] = {4, 3, 0, 1, 2, 5};
    for (std::uint32_t e = 0; e < cache.track_count(); ++e) {
        std::printf("%u", e);
        for (const int kind : text_columns) {
            std::fputc('\t', stdout);
            put_value(cache.text(e, kind));
        }
        for (int f = 6; f <= 11; ++f)
            std::printf("\t%u", cache.field(e, f));
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
