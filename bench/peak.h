// SPDX-License-Identifier: GPL-2.0-or-later
// A program's peak resident memory, counted exactly (see peak.cpp).

#pragma once

#include <string>

// Runs `program [option] db` in `work`, its standard output and error to /dev/null, and
// returns the most memory it held resident at once, in KiB. Ends the benchmark when the
// run fails.
long exact_peak_kib(const std::string& program, const std::string& db, const std::string& work,
                    const char* option = nullptr);
