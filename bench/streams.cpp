// SPDX-License-Identifier: MIT
#include "streams.h"

#include "board_pty.h"
#include "fade_ramp.h"
#include "kq7.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace kq7bench {

namespace {

// Runs host against a pseudo-terminal and returns every byte it sent. Queries find their
// replies already waiting, so nothing blocks.
Stream record(const std::function<void()> &host) {
    Pty pty;
    if (kq7openport(pty.slave_path().c_str()) != 0)
        throw std::runtime_error("cannot open " + pty.slave_path());
    pty.send(Bytes(64, 0));
    std::atomic<bool> done{false};
    Stream sent;
    std::thread reader([&] {
        for (;;) {
            bool finished = done.load();
            Bytes got = pty.receive(4096, std::chrono::milliseconds(50));
            sent.insert(sent.end(), got.begin(), got.end());
            if (finished && got.empty())
                return;
        }
    });
    host();
    done = true;
    reader.join();
    kq7closeport();
    return sent;
}

} // namespace

Stream demo_stream() {
    return record([] {
        kq7resetall();
        kq7util::fade_cycle([](int value) {
            kq7setLED(value & 1);
            kq7pwm(-1, value, 0);
        });
    });
}

Stream every_command_stream() {
    return record([] {
        kq7reset();
        kq7settris(0xA5);
        kq7setpins(0x3C);
        kq7setLED(1);
        kq7low(1);
        kq7high(2);
        kq7toggle(3);
        kq7pulseout(7, 100);
        kq7writeee(10, 0xA5);
        kq7writeee(0x1234, 0x5A);
        kq7pwm(-1, 200, 0);
        kq7pwm(3, 201, 300);
        kq7argdecr();
        kq7argincr();
        kq7repeat(65536);
        kq7freq(2, 10, 0x234);
        kq7setcounter(8, 1);
        kq7check();
        kq7input(3);
        kq7a2d(5);
        kq7count(0, 100);
        kq7readee(266);
        kq7gettris();
        kq7getpins();
        kq7counter();
        kq7pulsein(7, 0);
        kq7rctime(2, 1);
        kq7resetall();
    });
}

} // namespace kq7bench
