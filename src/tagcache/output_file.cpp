/*
 * Opens and closes binary output streams, turning each failure into one stderr line and a null or
 * false result.
 */
#include "tagcache/output_file.h"

namespace tagcache {

file_ptr open_output(const std::string& name)
{
    file_ptr file(std::fopen(name.c_str(), "wb"));
    if (!file)
        std::fprintf(stderr, "error opening %s for output\n", name.c_str());
    return file;
}

bool close_output(file_ptr& file, const std::string& name)
{
    // Asked before fclose ends the stream's life: an earlier failed write may leave fclose itself
    // successful.
    const bool stream_ok = std::ferror(file.get()) == 0;
    // release() empties `file`, so its deleter cannot close the stream again.
    const bool close_ok = std::fclose(file.release()) == 0;
    return stream_ok && close_ok ? true : write_failed(name);
}

bool write_failed(const std::string& name)
{
    std::fprintf(stderr, "error writing %s\n", name.c_str());
    return false;
}

}  // namespace tagcache
