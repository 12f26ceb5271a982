// SPDX-License-Identifier: MIT
/* A program that uses the installed kq7 from C: it opens a pseudo-terminal, plays the board on
 * its master side, and checks one command and one query through the library. */
#define _DEFAULT_SOURCE
#include <kq7.h>

#include <limits.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    unsigned char byte = 0;
    int master, slave;
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, NULL, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    close(slave);
    if (kq7openport(name) != 0) {
        perror(name);
        return 1;
    }
    if (kq7setLED(1) != 1 || read(master, &byte, 1) != 1 || byte != 0x0D) {
        fprintf(stderr, "setLED(1) did not send 0D\n");
        return 1;
    }
    byte = 0xA5;
    if (write(master, &byte, 1) != 1 || kq7check() != 0xA5) {
        fprintf(stderr, "check did not return the reply A5\n");
        return 1;
    }
    kq7closeport();
    puts("kq7 consumer: ok");
    return 0;
}
