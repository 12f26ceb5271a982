// SPDX-License-Identifier: MIT
// The library's encoder against the simulator's decoder: every argument the host can load
// arrives intact, through a real pseudo-terminal.

#include "board_pty.h"
#include "controller.h"
#include "kq7.h"

#include <gtest/gtest.h>

TEST(RoundTrip, EveryArgumentSurvivesTheArgumentLoad) {
    Pty pty;
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    kq7sim::Decoder decoder;
    kq7sim::Board board;
    int checked = 0;
    // In batches that fit the terminal's buffer: each call is an argument load and a pulseout,
    // which shows the argument the board holds.
    for (int first = 0; first <= 65535; first += 256) {
        for (int arg = first; arg < first + 256; ++arg)
            kq7pulseout(arg & 7, arg);
        std::size_t size = first == 0 ? 256 * 3 : 256 * 4; // the short form up to 255
        Bytes sent = pty.receive(size, std::chrono::seconds(30));
        ASSERT_EQ(sent.size(), size) << "after argument " << first;
        int arg = first;
        for (std::uint8_t byte : sent) {
            kq7sim::Decoded d = decoder.feed(byte);
            ASSERT_FALSE(d.unexpected || d.dropped_size) << "after argument " << arg;
            if (!d.has_command)
                continue;
            auto effect = board.apply(d.command);
            if (d.command.op == kq7sim::Op::PulseOut) {
                ASSERT_EQ(effect.arg, arg);
                ASSERT_EQ(d.command.pin, arg & 7);
                ++arg;
                ++checked;
            }
        }
        ASSERT_EQ(arg, first + 256) << "bytes missing after argument " << first;
    }
    EXPECT_EQ(checked, 65536);
    kq7closeport();
}
