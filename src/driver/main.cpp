// SPDX-License-Identifier: GPL-2.0-or-later
#include "driver/run.h"

// Passes the arguments to driver::run, whose 0 or 1 becomes the exit status.
int main(int argc, char** argv)
{
    return driver::run(argc, argv);
}
