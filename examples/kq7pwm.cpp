// kq7pwm: fades the board's PWM output up and down without end, blinking its LED at each step.

#include "fade_ramp.h"
#include "kq7.h"
#include "standard_descriptors.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    kq7util::open_standard_descriptors();
    if (argc <= 1) {
        fwrite("Usage: kq7pwm port\n", 1, 19, stderr);
        return 1;
    }
    if (kq7openport(argv[1]) < 0) {
        perror(argv[1]);
        return 1;
    }
    kq7resetall();

    for (;;)
        kq7util::fade_cycle([](int value) {
            kq7setLED(value & 1);
            kq7pwm(-1, value, 0);
            usleep(50000);
        });
}
