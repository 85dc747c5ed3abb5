// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for quelmar-dump's reader: the fuzzer's bytes become the seven cache
// files (the first 14 bytes give their lengths), and the reader must reject or accept
// them without reading outside a file. Seeds: caches that quelmar wrote, packed the same way.

#include <cstdint>
#include <cstdio>
#include <string>

#include "dump/cache_reader.h"
#include "fuzz_helpers.h"

namespace {

void write(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    fuzz::check(f && (!size || std::fwrite(data, size, 1, f) == 1) && std::fclose(f) == 0, "writing a file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::private_folder owned("quelmar-dump-fuzz");
    const std::string& folder = owned.path;
    constexpr std::size_t files = tagcache::cache_file_count;
    static const auto names = tagcache::cache_file_names(tagcache::cache_prefix);
    if (size < 2 * files)
        return 0;
    std::size_t at = 2 * files;
    for (std::size_t file = 0; file < files; ++file) {
        std::size_t length = std::size_t{data[2 * file]} | std::size_t{data[2 * file + 1]} << 8;
        if (file == files - 1 || length > size - at)
            length = size - at;  // the last file takes the rest
        write(folder + "/" + names[file], data + at, length);
        at += length;
    }
    dump::cache_reader cache;
    dump::cache_error error;
    if (cache.load(folder, error)) {
        std::size_t sum = 0;
        for (std::uint32_t e = 0; e < cache.track_count(); ++e)
            for (const tagcache::tag_kind kind : tagcache::all_tag_kinds)
                sum +=
                    cache.text(e, kind).size() + cache.field(e, tagcache::first_number_field + number(kind));
        if (sum == 1)
            std::fputc(' ', stderr);  // keeps the reads from being optimised away
    }
    return 0;
}
