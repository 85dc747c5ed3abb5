// SPDX-License-Identifier: GPL-2.0-or-later
// The dump's reader on a cache written in-process: its accessors stay within what it read.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump/cache_reader.h"
#include "program/pipeline.h"
#include "scratch.h"

// The entry starts of a 64-byte tag file, one word of flags: an index offset at its end, or
// past it, begins no entry. At compile time, where a read outside the flags does not build.
static_assert([] {
    std::vector<bool> starts(64, false);
    starts[12] = true;
    starts[56] = true;
    return dump::begins_entry(starts, 12) && dump::begins_entry(starts, 56) &&
           !dump::begins_entry(starts, 13) && !dump::begins_entry(starts, 64) &&
           !dump::begins_entry(starts, 65) && !dump::begins_entry(starts, std::uint64_t{1} << 32);
}());

// Past the last entry or the last field, a release build answers 0 and "" instead of
// reading outside the index; a debug build stops there.
TEST(CacheReaderDeathTest, FieldsAndTextsPastTheirBoundsAreNotRead)
{
    scratch_dir dir;
    memory_tracks t({{.title = "T", .artist = "A", .ipod_path = ":a", .year = 1999}});
    const std::string prefix = dir / "tagcache";
    ASSERT_EQ(printed(program::write_tag_cache(t.tracks(), prefix.c_str(), [](const char*) {})), "");
    dump::cache_reader cache;
    dump::cache_error error;
    ASSERT_TRUE(cache.load(dir.path().string(), error)) << error.what;
    ASSERT_EQ(cache.track_count(), 1u);
    EXPECT_EQ(cache.field(0, tagcache::first_number_field), 1999u);
    EXPECT_EQ(cache.text(0, tagcache::tag_kind::artist), "A");
#ifdef NDEBUG
    EXPECT_EQ(cache.field(1, 0), 0u);
    EXPECT_EQ(cache.field(0, tagcache::index_field_count), 0u);
    EXPECT_EQ(cache.text(1, tagcache::tag_kind::title), "");
#else
    EXPECT_DEATH(cache.field(1, 0), "holds");
    EXPECT_DEATH(cache.field(0, tagcache::index_field_count), "holds");
    EXPECT_DEATH(cache.text(1, tagcache::tag_kind::title), "holds");
#endif
}
