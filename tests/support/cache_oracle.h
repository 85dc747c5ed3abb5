// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An independent check of a converted tag cache: the dump's reader, and a plain oracle that
// works out every entry and number from the tracks the slow, obvious way (std::stable_sort
// by strcmp, merging equal neighbours, the rating rules written out again). Shared by the
// fuzz target and the tests at the format's limits.

#include <string>
#include <vector>

#include <gpod/itdb.h>

// The cache in DIR (files named tagcache_*), written from `tracks` in database order.
// Returns "" when every check holds, else what failed first.
std::string check_cache(const std::string& dir, const std::vector<Itdb_Track*>& tracks);
