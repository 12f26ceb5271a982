/* A program that uses the installed kq7 from C: it opens a pseudo-terminal, plays the board on
 * its master side, and checks one command and one query through the library. */
#define _XOPEN_SOURCE 600
#include <kq7.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    unsigned char byte = 0;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("posix_openpt");
        return 1;
    }
    if (kq7openport(ptsname(master)) != 0) {
        perror(ptsname(master));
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
