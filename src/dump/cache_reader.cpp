// SPDX-License-Identifier: GPL-2.0-or-later
// Reading and checking a tag cache: every header first, then each tag file, then the index.

#include "dump/cache_reader.h"

#include <cstring>
#include <new>

#include "common/byte_order.h"
#include "common/compiler.h"
#include "common/format.h"
#include "dump/cache_file.h"

namespace dump {

namespace {

// Loads the seven files into memory and checks them against one another, so that the accessors can
// follow stored offsets directly. load() wraps load_checked(), which takes the track count from
// the index header, then hands each tag file to check_tag_file() and the index to check_index().
// That order is needed: the tag files are checked against track_count_, and the index against the
// entry starts recorded in entry_starts_. After a successful load, text() returns views into the
// kept bytes, which last until the reader is destroyed or loads again.
constexpr tagcache::byte_order order = tagcache::cache_byte_order;

// Where field f of index entry e stands in the index file.
std::size_t field_at(std::uint32_t e, std::size_t f)
{
    return static_cast<std::size_t>(tagcache::index_field_offset(e, f));
}

}  // namespace

const std::string cache_index_name = tagcache::index_file_name(tagcache::cache_prefix);

std::string cache_tag_name(tagcache::tag_kind kind)
{
    return tagcache::tag_file_name(tagcache::cache_prefix, kind);
}

bool cache_reader::load(const std::string& dir, cache_error& error)
{
    // The buffers are sized by the files, so allocation can fail at many points. current_ tells
    // which file was being worked on when the exception came.
    try {
        return load_checked(dir, error);
    } catch (const std::bad_alloc&) {
        return fail_file(error, current_, "cannot read: out of memory");
    } catch (const std::exception& e) {
        return fail_file(error, current_, std::string("cannot read: ") + e.what());
    }
}

bool cache_reader::load_checked(const std::string& dir, cache_error& error)
{
    // Every header first: the index's first, as its entry count is the track count that
    // the tag files are checked against; then the tag files by kind number.
    const auto names = tagcache::cache_file_names(tagcache::cache_prefix);
    constexpr std::size_t index = tagcache::cache_file_count - 1;  // the index comes last in the names
    // All seven stay open until the load ends, so the bodies read later come from the same files
    // whose headers were checked, even if a name is replaced in between.
    open_file files[tagcache::cache_file_count];
    current_ = names[index];
    if (!files[index].open_and_check_header(dir, current_, error))
        return false;
    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds) {
        // Relies on the names of the tag files standing in the order of their kind numbers.
        current_ = names[number(kind)];
        if (!files[number(kind)].open_and_check_header(dir, current_, error))
            return false;
    }
    track_count_ = files[index].entry_count();
    const std::uint64_t expected = tagcache::index_file_size(track_count_);
    // Later loops up to track_count_ rest on this equality: check_index() and field() compute
    // places in index_ without comparing them with its size. The header's data size already agreed
    // with the length, so the entry count is the field to blame.
    if (files[index].size() != expected)
        return fail(error, cache_index_name, tagcache::header_entry_count_offset,
                    std::to_string(track_count_) + " entries need " + std::to_string(expected) +
                        " bytes, the file has " + std::to_string(files[index].size()));

    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds) {
        current_ = names[number(kind)];
        if (!files[number(kind)].read_all(tag_files_[number(kind)], error) || !check_tag_file(kind, error))
            return false;
    }
    current_ = names[index];
    return files[index].read_all(index_, error) && check_index(error);
}

namespace {

// One entry of a tag file: where it begins, its fields and its text.
struct tag_entry {
    std::size_t at, text_at;
    std::uint32_t length, index;
    std::string_view value;
};

// The entry at `at` of the tag file `f`, laid out as the format lays one out: a whole
// header, a length that is a positive multiple of 4 and the least that holds its text, a
// terminating zero and zero fill.
bool read_entry(const std::vector<unsigned char>& f, std::size_t at, const std::string& name, tag_entry& e,
                cache_error& error)
{
    if (f.size() - at < tagcache::tag_entry_header_size)
        return fail(error, name, at, "entry header cut off by the end of the file");
    e.at = at;
    e.length = tagcache::get_u16(f.data() + at + tagcache::entry_length_offset, order);
    e.index = tagcache::get_u16(f.data() + at + tagcache::entry_index_offset, order);
    if (e.length % 4 != 0 || e.length == 0)
        return fail(error, name, at,
                    "entry length " + std::to_string(e.length) + " is not a positive multiple of 4");
    e.text_at = at + tagcache::tag_entry_header_size;
    if (f.size() - e.text_at < e.length)
        return fail(error, name, at,
                    "entry of length " + std::to_string(e.length) + " runs past the end of the file");
    const auto* text = reinterpret_cast<const char*>(f.data() + e.text_at);
    const std::size_t n = strnlen(text, e.length);
    if (n == e.length)
        return fail(error, name, at, "entry text has no terminating zero byte");
    for (std::size_t i = n + 1; i < e.length; ++i)
        if (text[i] != 0)
            return fail(error, name, e.text_at + i, "fill byte is not zero");
    if (e.length != tagcache::tag_entry_length(n))
        return fail(error, name, at,
                    "entry length " + std::to_string(e.length) + ", but its text needs " +
                        std::to_string(tagcache::tag_entry_length(n)));
    e.value = std::string_view(text, n);
    return true;
}

// The entry's index field: 65535 in a merged file, a track below `track_count` in the
// others, and in the path file, which is the path order itself, its own position.
bool check_index_field(tagcache::tag_kind kind, const tag_entry& e, std::uint32_t position,
                       std::uint32_t track_count, const std::string& name, cache_error& error)
{
    const std::size_t field_at = e.at + tagcache::entry_index_offset;
    if (info(kind).merged() && e.index != tagcache::merged_index)
        return fail(error, name, field_at,
                    "index field " + std::to_string(e.index) + " in a merged file, not 65535");
    if (!info(kind).merged() && e.index >= track_count)
        return fail(error, name, field_at,
                    "index field " + std::to_string(e.index) + " is not below the track count " +
                        std::to_string(track_count));
    if (info(kind).order == tagcache::tag_order::by_path && e.index != position)
        return fail(error, name, field_at,
                    "path entry " + std::to_string(position) + " carries path position " +
                        std::to_string(e.index));
    return true;
}

// The entry's text: no ':' in a path, and in its file's order after `previous` (the entry
// before it, as that order compares it), which it then becomes.
bool check_value(tagcache::tag_kind kind, const tag_entry& e, bool first, std::string_view& previous,
                 const std::string& name, cache_error& error)
{
    // The converter turns every ':' of a path into '/': no run writes one.
    if (kind == tagcache::tag_kind::path)
        if (const std::size_t colon = e.value.find(':'); colon != std::string_view::npos)
            return fail(error, name, e.text_at + colon, "path holds ':', which the converter writes as '/'");
    if (info(kind).merged() && !first && !(previous < e.value))  // unsigned bytes, like strcmp
        return fail(error, name, e.at, "entry does not sort after the entry before it");
    if (info(kind).order != tagcache::tag_order::by_value) {
        previous = e.value;
        return true;
    }
    // Sorted as stored, equal ones side by side. An absent value is written as the kind's
    // text (a title's " ") but sorts as "": such a text stands for whichever of the two
    // keeps the order, "" where it can, which leaves the most room for the values after it.
    const std::string_view key =
        e.value == info(kind).absent && previous.empty() ? std::string_view() : e.value;
    if (key < previous)
        return fail(error, name, e.at,
                    std::string(info(kind).name) + " does not sort after the " + info(kind).name +
                        " before it");
    previous = key;
    return true;
}

}  // namespace

bool cache_reader::check_tag_file(tagcache::tag_kind kind, cache_error& error)
{
    const std::vector<unsigned char>& f = tag_files_[number(kind)];
    const std::string name = cache_tag_name(kind);
    std::vector<bool>& starts = entry_starts_[number(kind)];
    starts.assign(f.size(), false);

    std::uint32_t entries = 0;
    std::string_view previous;
    for (std::size_t at = tagcache::header_size; at < f.size();) {
        tag_entry e;
        if (!read_entry(f, at, name, e, error) ||
            !check_index_field(kind, e, entries, track_count_, name, error) ||
            !check_value(kind, e, entries == 0, previous, name, error))
            return false;
        starts[at] = true;
        ++entries;
        at = e.text_at + e.length;
    }
    const std::uint32_t counted = tagcache::get_u32(f.data() + tagcache::header_entry_count_offset, order);
    if (counted != entries)
        return fail(error, name, tagcache::header_entry_count_offset,
                    "entry count " + std::to_string(counted) + " but the file holds " +
                        std::to_string(entries));
    // One title and one path per track, not merged.
    if (!info(kind).merged() && entries != track_count_)
        return fail(error, name, tagcache::header_entry_count_offset,
                    std::to_string(entries) + " entries for " + std::to_string(track_count_) + " tracks");
    return true;
}

bool cache_reader::check_index(cache_error& error)
{
    if (tagcache::get_u32(index_.data() + tagcache::index_zero_word_offset, order) != 0)
        return fail(error, cache_index_name, tagcache::index_zero_word_offset,
                    "the word after the header is not 0");
    // Per byte of each tag file: an index entry points at an entry that begins there.
    std::array<std::vector<bool>, tagcache::tag_kind_count> referenced;
    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds)
        referenced[number(kind)].assign(entry_starts_[number(kind)].size(), false);
    for (std::uint32_t e = 0; e < track_count_; ++e) {
        for (const tagcache::tag_kind kind : tagcache::all_tag_kinds) {
            const std::size_t at = field_at(e, number(kind));
            const std::uint32_t offset = tagcache::get_u32(index_.data() + at, order);
            if (!begins_entry(entry_starts_[number(kind)], offset))
                return fail(error, cache_index_name, at,
                            "entry " + std::to_string(e) + " points at offset " + std::to_string(offset) +
                                " of " + cache_tag_name(kind) + ", which is not the start of an entry");
            referenced[number(kind)][offset] = true;
            if (!info(kind).merged()) {
                const std::uint32_t names = tagcache::get_u16(
                    tag_files_[number(kind)].data() + offset + tagcache::entry_index_offset, order);
                if (names != e)
                    return fail(error, cache_index_name, at,
                                "entry " + std::to_string(e) + " points at the " + cache_tag_name(kind) +
                                    " entry of entry " + std::to_string(names));
            }
        }
        // The fields after the numbers are always written as 0.
        for (std::size_t f = tagcache::first_number_field + tagcache::number_field_count;
             f < tagcache::index_field_count; ++f) {
            const std::size_t at = field_at(e, f);
            const std::uint32_t value = tagcache::get_u32(index_.data() + at, order);
            if (value != 0)
                return fail(error, cache_index_name, at,
                            "entry " + std::to_string(e) + " field " + std::to_string(f) + " is " +
                                std::to_string(value) + ", not 0");
        }
    }
    // The converter writes a value only for the tracks that have it.
    for (const tagcache::tag_kind kind : tagcache::all_tag_kinds) {
        const std::vector<bool>& starts = entry_starts_[number(kind)];
        for (std::size_t at = tagcache::header_size; at < starts.size(); ++at)
            if (starts[at] && !referenced[number(kind)][at])
                return fail(error, cache_tag_name(kind), at, "entry is not pointed at by any index entry");
    }
    return true;
}

std::uint32_t cache_reader::field(std::uint32_t entry, std::size_t f) const
{
    if (!tagcache::invariant(entry < track_count_ && f < tagcache::index_field_count))
        return 0;
    return tagcache::get_u32(index_.data() + field_at(entry, f), order);
}

std::string_view cache_reader::text(std::uint32_t entry, tagcache::tag_kind kind) const
{
    if (!tagcache::invariant(entry < track_count_))
        return {};
    const std::vector<unsigned char>& f = tag_files_[number(kind)];
    const auto* start = reinterpret_cast<const char*>(f.data() + field(entry, number(kind)) +
                                                      tagcache::tag_entry_header_size);
    return std::string_view(start);  // checked: the entry holds its terminator
}

}  // namespace dump
