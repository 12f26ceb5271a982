/* SPDX-License-Identifier: MIT */
/* unplug_probe: the library's side of a USB adapter unplugged on the emulated Pi
 * (guest-usb.sh). Opens PORT and asks getpins a few times; then prints "probe: waiting" and
 * waits in kq7_read for a byte the board never sends unasked, which the unplug must end with EIO
 * within TIMEOUT_MS; then asks getpins five more times, each of which must fail with EIO at
 * once. Then it closes the port, waits for PORT to be there again (the adapter plugged back),
 * opens it again and asks once more, which must be answered.
 *
 *   unplug_probe PORT TIMEOUT_MS
 *
 * Each call's outcome and length a line; exit status 0 when all of it held, else 1. */
#include "kq7.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void nap_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "Usage: unplug_probe PORT TIMEOUT_MS\n");
        return 2;
    }
    const char *port = argv[1];
    struct kq7_options options;
    memset(&options, 0, sizeof options);
    options.timeout_ms = atoi(argv[2]);
    kq7_board *board = kq7_open(port, &options);
    if (!board) {
        printf("probe: FAIL: %s: %s\n", port, strerror(errno));
        return 1;
    }
    int ok = 1, answered = 0;
    for (int call = 1; call <= 5; ++call) {
        int pins = kq7_getpins(board);
        if (pins < 0) {
            printf("probe: FAIL: getpins %d before the unplug: %s\n", call, strerror(errno));
            ok = 0;
        } else {
            ++answered;
        }
    }
    printf("probe: %d getpins answered; waiting\n", answered);
    fflush(stdout);
    double start = now_ms();
    errno = 0;
    int byte = kq7_read(board);
    int error = errno;
    double took = now_ms() - start;
    printf("probe: kq7_read under way at the unplug: %d (%s) after %.0f ms\n", byte,
           byte < 0 ? strerror(error) : "a byte", took);
    if (byte >= 0 || error != EIO || took >= options.timeout_ms) {
        printf("probe: FAIL: the call under way did not fail with EIO within %d ms\n",
               options.timeout_ms);
        ok = 0;
    }
    for (int call = 1; call <= 5; ++call) {
        start = now_ms();
        errno = 0;
        int pins = kq7_getpins(board);
        error = errno;
        took = now_ms() - start;
        printf("probe: getpins after the loss: %d (%s) after %.0f ms\n", pins,
               pins < 0 ? strerror(error) : "answered", took);
        if (pins >= 0 || error != EIO || took > 100) {
            printf("probe: FAIL: not EIO at once\n");
            ok = 0;
        }
    }
    kq7_close(board);
    /* The adapter plugged back: its node made anew by the kernel. The old node may still be
       there for a moment after the loss, and the new one before its driver is ready: a node
       that is gone, or there with no device behind it, is waited for, as an application that
       reopens a port would. */
    struct stat st;
    int waited = 0;
    board = NULL;
    for (;;) {
        if (stat(port, &st) == 0) {
            board = kq7_open(port, &options);
            if (board || (errno != ENOENT && errno != ENODEV && errno != ENXIO))
                break;
        }
        if (waited >= 600)
            break;
        nap_ms(50);
        ++waited;
    }
    int pins = board ? kq7_getpins(board) : -1;
    if (pins < 0) {
        printf("probe: FAIL: %s opened again: %s\n", port, strerror(errno));
        ok = 0;
    } else {
        printf("probe: opened again after %.1f s: getpins %d\n", waited * 0.05, pins);
    }
    if (board)
        kq7_close(board);
    printf("probe: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
