// SPDX-License-Identifier: MIT
// Queries: the replies they decode, and what a hung-up line gives. (Their requests' bytes are the
// encoding cases', which commands_test.cpp sends through every API.)

#include "board_pty.h"
#include "kq7.h"
#include "on_pty.h"
#include "within.h"

#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Asked {
    const char *what;
    std::function<int()> call;
    std::size_t request; // its size: the bytes are the encoding cases' (commands_test.cpp)
    Bytes reply;
    int value;
};

using Queries = OnPty<::testing::TestWithParam<Asked>>;

TEST_P(Queries, DecodeTheirReply) {
    const Asked &q = GetParam();
    // The board answers once the whole request is in, as a real one does.
    Bytes got;
    std::thread board([&] {
        got = pty.receive(q.request);
        if (got.size() == q.request)
            pty.send(q.reply);
    });
    EXPECT_EQ(q.call(), q.value);
    board.join();
    EXPECT_EQ(got.size(), q.request);
    EXPECT_EQ(hex(pty.drain(20ms)), ""); // nothing after the request
}

INSTANTIATE_TEST_SUITE_P(
    Library, Queries,
    ::testing::Values(Asked{"check", [] { return kq7check(); }, 1, {0xF0}, 240},
                      Asked{"input", [] { return kq7input(3); }, 1, {0x81}, 129},
                      Asked{"input_pin0", [] { return kq7input(0); }, 1, {0x01}, 1},
                      Asked{"a2d", [] { return kq7a2d(0); }, 1, {0x00, 0x07}, 7},
                      Asked{"count", [] { return kq7count(0, 100); }, 3, {0x12, 0x34}, 0x1234},
                      Asked{"count_long_arg", [] { return kq7count(2, 300); }, 4, {0, 9}, 9},
                      Asked{"readee", [] { return kq7readee(10); }, 3, {0xA5}, 0xA5},
                      Asked{"readee_long_addr", [] { return kq7readee(0x1234); }, 4, {7}, 7},
                      Asked{"gettris", [] { return kq7gettris(); }, 1, {0xFF}, 255},
                      Asked{"getpins", [] { return kq7getpins(); }, 1, {0x00}, 0},
                      Asked{"counter", [] { return kq7counter(); }, 1, {0xFF, 0xFE}, 65534},
                      Asked{"pulsein", [] { return kq7pulsein(7, 0); }, 1, {0x01, 0x02}, 258},
                      Asked{
                          "pulsein_high", [] { return kq7pulsein(1, 1); }, 1, {0x80, 0x00}, 32768},
                      Asked{"rctime", [] { return kq7rctime(2, 1); }, 2, {0xFF, 0xFF}, 65535},
                      Asked{"readword", [] { return kq7readword(); }, 0, {0xAB, 0xCD}, 0xABCD}),
    [](const auto &info) { return std::string(info.param.what); });

using QueryLine = OnPty<>;

TEST_F(QueryLine, EachQueryTakesItsOwnReply) {
    pty.send({0x00, 0x2A, 0x99});
    EXPECT_EQ(kq7a2d(1), 42);
    EXPECT_EQ(kq7getpins(), 0x99);
    EXPECT_EQ(hex(pty.drain()), "32 57");
}

TEST_F(QueryLine, AHangUpBeforeTheReplyGivesMinusOne) {
    pty.close_master();
    EXPECT_EQ(within(5s, [] { return kq7check(); }), std::optional<int>(-1));
    EXPECT_EQ(within(5s, [] { return kq7counter(); }), std::optional<int>(-1));
}

TEST_F(QueryLine, AHangUpBetweenTheBytesOfAWordGivesMinusOne) {
    std::thread board([this] {
        if (pty.receive(1).size() == 1)
            pty.send({0x03});
        std::this_thread::sleep_for(200ms); // the high byte is read; the low never comes
        pty.close_master();
    });
    EXPECT_EQ(within(5s, [] { return kq7a2d(0); }), std::optional<int>(-1));
    board.join();
}

} // namespace
