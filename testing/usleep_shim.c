// SPDX-License-Identifier: MIT
/* Preloaded into a program under test: its sleeps return at once. */
#include <unistd.h>

int usleep(useconds_t usec) {
    (void)usec;
    return 0;
}
