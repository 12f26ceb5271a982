// kq7pwm: fades the board's PWM output up and down without end, blinking its LED at each step.

#include "kq7.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc <= 1) {
        fwrite("Usage: kq7pwm port\n", 1, 19, stderr);
        return 1;
    }
    if (kq7openport(argv[1]) < 0) {
        perror(argv[1]);
        return 1;
    }
    kq7resetall();

    // 1, 2, ..., 255 then 255, 254, ..., 1: each end value is sent twice where the ramp turns.
    int direction = 1;
    for (;;) {
        int value = direction > 0 ? 1 : 255;
        while ((value & 0xFF) != 0) {
            kq7setLED(value & 1);
            kq7pwm(-1, value, 0);
            usleep(50000);
            value += direction;
        }
        direction = -direction;
    }
}
