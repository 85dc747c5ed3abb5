// SPDX-License-Identifier: GPL-2.0-or-later
// The process entry: nothing but the run's exit status.

#include "dump/run.h"

int main(int argc, char** argv)
{
    return dump::run(argc, argv);
}
