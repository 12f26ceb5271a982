// SPDX-License-Identifier: MIT
/* The header and the library from C99: the calls link with C linkage and behave the same. */
#include "kq7.h"

#include <errno.h>
#include <stdio.h>

int main(void) {
    if (kq7openport("/nonexistent/kq7-port") != -1 || errno != ENOENT) {
        fprintf(stderr, "kq7openport of a missing path did not fail with ENOENT\n");
        return 1;
    }
    if (kq7setLED(1) != -1 || kq7check() != -1) {
        fprintf(stderr, "commands on a closed port did not report -1\n");
        return 1;
    }
    return 0;
}
