// Queries: the bytes they send, the replies they decode, and what a hung-up line gives.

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
    const char *sent;
    Bytes reply;
    int value;
};

using Queries = OnPty<::testing::TestWithParam<Asked>>;

TEST_P(Queries, SendTheirRequestAndDecodeTheReply) {
    const Asked &q = GetParam();
    // The board answers once the whole request is in, as a real one does.
    std::size_t request = (std::string(q.sent).size() + 1) / 3;
    Bytes got;
    std::thread board([&] {
        got = pty.receive(request);
        if (got.size() == request)
            pty.send(q.reply);
    });
    EXPECT_EQ(q.call(), q.value);
    board.join();
    EXPECT_EQ(hex(got), q.sent);
    EXPECT_EQ(hex(pty.drain(20ms)), ""); // nothing after the request
}

INSTANTIATE_TEST_SUITE_P(
    Library, Queries,
    ::testing::Values(
        Asked{"check", [] { return kq7check(); }, "01", {0xF0}, 240},
        Asked{"input", [] { return kq7input(3); }, "27", {0x81}, 129},
        Asked{"input_pin0", [] { return kq7input(0); }, "21", {0x01}, 1},
        Asked{"a2d", [] { return kq7a2d(0); }, "30", {0x00, 0x07}, 7},
        Asked{"a2d_masked", [] { return kq7a2d(9); }, "32", {0x03, 0xFF}, 1023},
        Asked{"count", [] { return kq7count(0, 100); }, "06 b2 40", {0x12, 0x34}, 0x1234},
        Asked{"count_long_arg", [] { return kq7count(2, 300); }, "0a 80 96 44", {0, 9}, 9},
        Asked{"readee", [] { return kq7readee(10); }, "06 85 52", {0xA5}, 0xA5},
        Asked{"readee_long_addr", [] { return kq7readee(0x1234); }, "08 89 9a 52", {7}, 7},
        Asked{"gettris", [] { return kq7gettris(); }, "56", {0xFF}, 255},
        Asked{"getpins", [] { return kq7getpins(); }, "57", {0x00}, 0},
        Asked{"counter", [] { return kq7counter(); }, "5a", {0xFF, 0xFE}, 65534},
        Asked{"pulsein", [] { return kq7pulsein(7, 0); }, "7e", {0x01, 0x02}, 258},
        Asked{"pulsein_high", [] { return kq7pulsein(1, 1); }, "73", {0x80, 0x00}, 32768},
        Asked{"rctime", [] { return kq7rctime(2, 1); }, "0e a5", {0xFF, 0xFF}, 65535},
        Asked{"readword", [] { return kq7readword(); }, "", {0xAB, 0xCD}, 0xABCD}),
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
