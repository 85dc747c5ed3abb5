#pragma once

namespace driver {

// The whole conversion: argv[1] is the iTunesDB; the seven tag cache files are written to
// the current directory. Returns the exit status: 0 when all seven were written, 1 on any
// failure, after printing one line on standard error that says what failed.
int run(int argc, char** argv);

}  // namespace driver
