#pragma once
// An output file of the tag cache: opened for binary writing, closed with its result checked.

#include <cstdio>
#include <memory>
#include <string>

namespace tagcache {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Creates or truncates `name` ("wb"). On failure prints "error opening NAME for output"
// and returns nullptr.
file_ptr open_output(const std::string& name);

// Flushes and closes the file. On failure (a full disk often shows only here) prints
// "error writing NAME" and returns false. The file is closed either way.
bool close_output(file_ptr& file, const std::string& name);

// Prints "error writing NAME" and returns false, for a failed write or seek.
bool write_failed(const std::string& name);

}  // namespace tagcache
