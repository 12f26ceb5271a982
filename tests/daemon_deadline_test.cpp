// SPDX-License-Identifier: MIT
// A caller's deadline across the hop to kq7d ("@MS LINE"): the board's wait is bounded by the
// earlier of kq7d's --timeout and the caller's wait less the way back, so that the caller gets
// kq7d's true answer (ETIMEDOUT, EPROTO, the reply) before it gives up; kq7d is free for the
// next request by then. (That a request whose caller has given up is never sent to the board
// is daemon_test.cpp's, on its fixture with kq7sim's trace.)

#include "daemon.h"
#include "sim_process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

struct Case {
    const char *name;
    std::vector<std::string> board; // kq7sim's options: how the board fails
    int kq7d_timeout_ms;
    int client_ms;      // the "@MS" the caller sends: how long it waits
    std::string answer; // how the answer begins
    int bound_ms;       // whose wait bounds the board's: kq7d's, or the caller's less the way back
};

class ADeadline : public ::testing::TestWithParam<Case> {};

// The board silent, answering half a word, or late, against a client that waits less or more
// than kq7d's own timeout. The answer is kq7d's, with its errno, and arrives within the
// client's wait; a request queued behind it runs by the client's deadline.
TEST_P(ADeadline, GetsKq7dsAnswerInTimeAndFreesTheBoardByThen) {
    const Case &c = GetParam();
    SimProcess sim(c.board);
    DaemonProcess d(sim.path, {"--timeout", std::to_string(c.kq7d_timeout_ms)});
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient caller(d.socket_path()), next(d.socket_path());

    auto start = Clock::now();
    ASSERT_TRUE(caller.send("@" + std::to_string(c.client_ms) + " a2d 0\n"));
    std::this_thread::sleep_for(20ms); // queued behind it
    ASSERT_TRUE(next.send("setled 1\n"));
    auto answer = caller.line(std::chrono::milliseconds(c.client_ms));
    auto answered = since(start);
    ASSERT_TRUE(answer) << "no answer within the caller's " << c.client_ms << " ms";
    EXPECT_EQ(answer->rfind(c.answer, 0), 0u) << *answer;
    EXPECT_LT(answered.count(), c.client_ms);
    if (c.answer.rfind("error", 0) == 0) { // the wait ran to its bound, not much less
        EXPECT_GE(answered.count(), c.bound_ms - 10) << *answer;
        EXPECT_NE(answer->find(" ms"), std::string::npos) << *answer;
    }
    // The next request has had the board by the caller's deadline.
    auto next_answer = next.line(10s);
    EXPECT_EQ(next_answer.value_or("<none>"), "ok");
    EXPECT_LT(since(start).count(), std::max(c.client_ms, c.bound_ms) + 300);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ADeadline,
    ::testing::Values(
        Case{"silent_the_caller_waits_less",
             {"--silent"},
             1500,
             600,
             "error ETIMEDOUT: no reply from the controller on",
             550},
        Case{"silent_kq7d_waits_less",
             {"--silent"},
             300,
             2000,
             "error ETIMEDOUT: no reply from the controller on",
             300},
        // Both at kq7ctl's default: kq7d's true answer, not the client's own "no reply".
        Case{"half_a_word_both_at_2s",
             {"--short-reply"},
             2000,
             2000,
             "error EPROTO: incomplete reply from the controller on",
             1950},
        Case{"half_a_word_kq7d_waits_less",
             {"--short-reply"},
             300,
             2000,
             "error EPROTO: incomplete reply from the controller on",
             300},
        Case{"late_by_200ms_in_time",
             {"--reply-delay", "200", "--a2d", "0=517"},
             1000,
             1000,
             "517",
             200},
        Case{"late_by_900ms_the_caller_waits_less",
             {"--reply-delay", "900"},
             1500,
             600,
             "error ETIMEDOUT: no reply from the controller on",
             550},
        Case{"late_by_900ms_kq7d_waits_less",
             {"--reply-delay", "900"},
             400,
             2000,
             "error ETIMEDOUT: no reply from the controller on",
             400}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
