// SPDX-License-Identifier: MIT
// kq7pwm: fades the board's PWM output up and down without end, blinking its LED at each step.
// It ends when the line fails (a USB adapter pulled, the board gone), and on SIGINT or SIGTERM
// after putting the port's settings back. A line whose CTS stays off holds its output back: it
// says so once, and goes on (the classic API has no timeout: the output goes when CTS does).

#include "fade_ramp.h"
#include "kq7.h"
#include "port_messages.h"
#include "program_version.h"
#include "standard_descriptors.h"

#include <cerrno>
#include <chrono>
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

// Watches CTS while the fade sends: off for a second on end, and the line cannot have sent
// what it was given (a byte takes 174 us at 57600 baud).
class HeldBackWatch {
  public:
    explicit HeldBackWatch(const char *port) : port_(port) {}
    void after_step() {
        using Clock = std::chrono::steady_clock;
        if (kq7ready() != 0) { // CTS on, or no modem lines to tell (a pseudo-terminal)
            off_ = said_ = false;
            return;
        }
        if (!off_) {
            off_ = true;
            off_since_ = Clock::now();
        } else if (!said_ && Clock::now() - off_since_ >= std::chrono::seconds(1)) {
            std::fprintf(stderr, "%s: %s\n", port_, kq7util::held_back_text);
            said_ = true;
        }
    }

  private:
    const char *port_;
    bool off_ = false; // since off_since_
    std::chrono::steady_clock::time_point off_since_{};
    bool said_ = false;
};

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
        int e = errno;
        std::fprintf(stderr, "%s\n", kq7util::open_failure(port, e, kq7_error_detail()).c_str());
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
    HeldBackWatch watch(port);
    for (;;)
        kq7util::fade_cycle([&](int value) {
            if (stop_signal)
                stop();
            if (kq7setLED(value & 1) < 0 || kq7pwm(-1, value, 0) < 0)
                failed();
            watch.after_step();
            usleep(50000);
        });
}
