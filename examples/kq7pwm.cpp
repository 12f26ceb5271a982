// kq7pwm: fades the board's PWM output up and down without end, blinking its LED at each step.
// It ends when the line fails (a USB adapter pulled, the board gone), and on SIGINT or SIGTERM
// after putting the port's settings back.

#include "fade_ramp.h"
#include "kq7.h"
#include "program_version.h"
#include "standard_descriptors.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_stop(int sig) { stop_signal = sig; }

// Closes the port, its settings restored, then ends by the signal that asked for it.
[[noreturn]] void stop() {
    int sig = stop_signal;
    kq7closeport();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig); // not reached: the default action of SIGINT and SIGTERM ends us
}

} // namespace

int main(int argc, char **argv) {
    kq7util::open_standard_descriptors();
    if (argc <= 1) {
        fwrite("Usage: kq7pwm port\n", 1, 19, stderr);
        return 1;
    }
    if (std::strcmp(argv[1], "--version") == 0)
        return kq7util::print_version("kq7pwm");
    const char *port = argv[1];
    if (kq7openport(port) < 0) {
        perror(port);
        return 1;
    }
    // No SA_RESTART: a signal cuts the step's sleep short.
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto failed = [port] {
        perror(port);
        std::exit(1);
    };
    if (kq7resetall() < 0)
        failed();
    for (;;)
        kq7util::fade_cycle([&](int value) {
            if (stop_signal)
                stop();
            if (kq7setLED(value & 1) < 0 || kq7pwm(-1, value, 0) < 0)
                failed();
            usleep(50000);
        });
}
