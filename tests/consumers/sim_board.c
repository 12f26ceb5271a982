// SPDX-License-Identifier: MIT
/* A program that uses the installed kq7 from C on a simulated board inside itself (sim:): a
 * query answered as its options say, the world's pin read back, and the LED as the board has it.
 * Linked against the static library with pkg-config's lines, it needs what they list (libm). */
#include <kq7.h>

#include <stdio.h>

int main(void) {
    struct kq7_options options = {0};
    options.timeout_ms = 2000;
    kq7_board *board = kq7_open("sim:check=0x5a,a2d=3=512", &options);
    if (!board) {
        fprintf(stderr, "sim: %s\n", kq7_error_detail());
        return 1;
    }
    int ok = kq7_check(board) == 0x5A && kq7_a2d(board, 3) == 512 &&
             kq7_sim_request(board, "pin 2 1") == 0 && kq7_input(board, 2) == 1 &&
             kq7_setled(board, 1) == 0 && kq7_sim_output(board, "led") == 1;
    kq7_close(board);
    if (!ok) {
        fprintf(stderr, "the sim: board did not answer as it should\n");
        return 1;
    }
    return 0;
}
