// SPDX-License-Identifier: MIT
// The daemon's wire protocol, the module both ends use: answers written and read back, the
// errno names, the old form of errors an older kq7d sends, lines framed, events told from
// answers.

#include "daemon_protocol.h"
#include "kq7_operations.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

using Kind = kq7wire::Answer::Kind;

struct Read {
    const char *line;
    Kind kind;
    std::vector<int> replies;
    int error;
    const char *message;
};

class AnAnswerLine : public ::testing::TestWithParam<Read> {};

TEST_P(AnAnswerLine, ReadsAsWhatItSays) {
    const Read &r = GetParam();
    kq7wire::Answer a = kq7wire::parse_answer(r.line);
    EXPECT_EQ(a.kind, r.kind);
    EXPECT_EQ(a.replies, r.replies);
    EXPECT_EQ(a.error, r.error);
    EXPECT_EQ(a.message, r.message);
    EXPECT_EQ(kq7wire::is_error_answer(r.line), r.kind == Kind::error);
    EXPECT_EQ(kq7wire::kind_of(r.line), kq7wire::LineKind::answer);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, AnAnswerLine,
    ::testing::Values(
        Read{"ok", Kind::ok, {}, 0, ""}, Read{"512", Kind::replies, {512}, 0, ""},
        Read{"90 255 0", Kind::replies, {90, 255, 0}, 0, ""},
        Read{"65535", Kind::replies, {65535}, 0, ""},
        Read{"error EPROTO: incomplete reply from the controller on /dev/ttyS0: a2d got one byte",
             Kind::error,
             {},
             EPROTO,
             "incomplete reply from the controller on /dev/ttyS0: a2d got one byte"},
        Read{"error EINVAL: high: pin 9 is out of range 0..7",
             Kind::error,
             {},
             EINVAL,
             "high: pin 9 is out of range 0..7"},
        Read{"error ENODEV: x: y: z", Kind::error, {}, ENODEV, "x: y: z"},
        Read{"error E2BIG: too long", Kind::error, {}, E2BIG, "too long"},
        // A name this end does not know (a newer kq7d's) is a failure all the same.
        Read{"error EFUTURE: something new", Kind::error, {}, EIO, "something new"},
        // kq7d before it named its errors: EIO, and its words for a timeout ETIMEDOUT.
        Read{"error: kq7d is stopping", Kind::error, {}, EIO, "kq7d is stopping"},
        Read{"error: no reply from the controller on /dev/ttyS0 within 200 ms",
             Kind::error,
             {},
             ETIMEDOUT,
             "no reply from the controller on /dev/ttyS0 within 200 ms"},
        Read{"error: /dev/ttyS0: the line did not take setled within 200 ms",
             Kind::error,
             {},
             ETIMEDOUT,
             "/dev/ttyS0: the line did not take setled within 200 ms"},
        // Lines no request is answered by.
        Read{"", Kind::other, {}, 0, ""}, Read{"OK", Kind::other, {}, 0, ""},
        Read{"65536", Kind::other, {}, 0, ""}, Read{"-1", Kind::other, {}, 0, ""},
        Read{"12 ", Kind::other, {}, 0, ""}, Read{"1  2", Kind::other, {}, 0, ""},
        Read{"0x10", Kind::other, {}, 0, ""}, Read{"+5", Kind::other, {}, 0, ""},
        Read{"errors", Kind::other, {}, 0, ""}, Read{"error", Kind::other, {}, 0, ""},
        Read{"error eproto: lower case", Kind::other, {}, 0, ""},
        Read{"error EPROTO no colon", Kind::other, {}, 0, ""},
        Read{"error : no name", Kind::other, {}, 0, ""}));

TEST(Protocol, AnErrorWrittenReadsBackWithItsErrno) {
    for (int error : {EPERM, EINTR, EIO, EBADF, EBUSY, ENODEV, EINVAL, ENOTTY, EPIPE, EPROTO,
                      EMSGSIZE, ENOTSUP, ECONNRESET, ESHUTDOWN, ETIMEDOUT, ECANCELED, ENOBUFS}) {
        std::string line = kq7wire::error_answer(error, "what: went wrong: here");
        EXPECT_EQ(line,
                  std::string("error ") + kq7wire::error_name(error) + ": what: went wrong: here");
        kq7wire::Answer a = kq7wire::parse_answer(line);
        EXPECT_EQ(a.kind, Kind::error) << line;
        EXPECT_EQ(a.error, error) << line;
        EXPECT_EQ(a.message, "what: went wrong: here");
    }
    EXPECT_STREQ(kq7wire::error_name(EPROTO), "EPROTO");
    EXPECT_STREQ(kq7wire::error_name(ETIMEDOUT), "ETIMEDOUT");
    EXPECT_EQ(kq7wire::error_of_name("ENODEV"), ENODEV);
    EXPECT_EQ(kq7wire::error_of_name("EWOULDBLOCK"), EWOULDBLOCK);
    EXPECT_EQ(kq7wire::error_of_name("ENOPE"), 0);
    // A failure whose errno has no name is still an error answer, and reads back as one.
    EXPECT_EQ(kq7wire::error_answer(0, "lost"), "error EIO: lost");
    EXPECT_EQ(kq7wire::parse_answer(kq7wire::error_answer(99999, "odd")).error, EIO);
}

TEST(Protocol, RepliesAndOkAreWrittenAsTheyAreRead) {
    EXPECT_EQ(kq7wire::ok_answer(), "ok");
    EXPECT_EQ(kq7wire::replies_answer({90, 255}), "90 255");
    EXPECT_EQ(kq7wire::replies_answer({0}), "0");
    EXPECT_EQ(kq7wire::parse_answer(kq7wire::replies_answer({1, 65535, 7})).replies,
              (std::vector<int>{1, 65535, 7}));
}

TEST(Protocol, EventsAreNotAnswers) {
    EXPECT_EQ(kq7wire::kind_of("event pins 0x0f"), kq7wire::LineKind::event);
    EXPECT_EQ(kq7wire::kind_of("event"), kq7wire::LineKind::answer); // not "event " and more
    EXPECT_EQ(kq7wire::kind_of("events 3"), kq7wire::LineKind::answer);
    EXPECT_EQ(kq7wire::kind_of("512"), kq7wire::LineKind::answer);
}

TEST(Protocol, ARequestLineIsTheOperationAndItsOperands) {
    const long pwm[] = {-1, 200, 0};
    EXPECT_EQ(kq7wire::request_line(*kq7_find_operation("pwm"), pwm), "pwm -1 200 0");
    EXPECT_EQ(kq7wire::request_line(*kq7_find_operation("gettris"), nullptr), "gettris");
}

TEST(Protocol, ACallersDeadlineRidesBeforeTheRequestAndIsTakenOff) {
    EXPECT_EQ(kq7wire::timed_request("a2d 0", 1850), "@1850 a2d 0");
    EXPECT_EQ(kq7wire::timed_request("a2d 0", 0), "@1 a2d 0") << "an expired caller still says so";
    struct Case {
        const char *line;
        int deadline;
        const char *rest;
    } cases[] = {
        {"a2d 0", 0, "a2d 0"},          // an older client's line: no deadline
        {"@1850 a2d 0", 1850, "a2d 0"}, // read and taken off
        {"@86400000 led 1", 86400000, "led 1"},
        {"@0 a2d 0", -1, "@0 a2d 0"}, // out of range: refused, left as it was
        {"@86400001 a2d 0", -1, "@86400001 a2d 0"},
        {"@12x a2d 0", -1, "@12x a2d 0"},
        {"@ a2d 0", -1, "@ a2d 0"},
        {"@-5 a2d 0", -1, "@-5 a2d 0"},
        {"@99999999999999 a2d 0", -1, "@99999999999999 a2d 0"},
        {"@500", 500, ""}, // a deadline and no request: the language refuses it
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        EXPECT_EQ(kq7wire::take_deadline(line), c.deadline) << c.line;
        EXPECT_EQ(line, c.rest) << c.line;
    }
}

TEST(Protocol, LinesAreTakenWholeWithoutTheirEnds) {
    std::string buffer = "ok\r\n512\nerror EIO: x\nhalf";
    std::string line;
    ASSERT_TRUE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(line, "ok");
    ASSERT_TRUE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(line, "512");
    ASSERT_TRUE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(line, "error EIO: x");
    EXPECT_FALSE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(buffer, "half");
    buffer += "\n\n";
    ASSERT_TRUE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(line, "half");
    ASSERT_TRUE(kq7wire::take_line(buffer, line));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(buffer.empty());
}

struct Result {
    const char *operation;
    const char *answer;
    int result;
    int error;
};

class AnAnswerToARequest : public ::testing::TestWithParam<Result> {};

TEST_P(AnAnswerToARequest, GivesTheResultOrTheErrno) {
    const Result &r = GetParam();
    errno = 0;
    EXPECT_EQ(kq7wire::result_of(*kq7_find_operation(r.operation), r.answer), r.result);
    EXPECT_EQ(errno, r.error);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, AnAnswerToARequest,
    ::testing::Values(Result{"setled", "ok", 0, 0}, Result{"a2d", "512", 512, 0},
                      Result{"counter", "65535", 65535, 0},
                      Result{"a2d", "error EPROTO: incomplete reply", -1, EPROTO},
                      Result{"setled", "error ETIMEDOUT: the line did not take", -1, ETIMEDOUT},
                      Result{"check", "error ENODEV: not connected", -1, ENODEV},
                      Result{"check", "error: kq7d is stopping", -1, EIO},
                      // Answers the request cannot have: out of step.
                      Result{"setled", "512", -1, EPROTO}, Result{"a2d", "ok", -1, EPROTO},
                      Result{"a2d", "1 2", -1, EPROTO}, Result{"a2d", "x", -1, EPROTO},
                      Result{"gettris", "0", 0, 0},
                      Result{"setled", "error EBUSY: the port is taken", -1, EBUSY},
                      // A name this library does not know is still an error.
                      Result{"setled", "error ENOSUCHNAME: something new", -1, EIO},
                      // kq7d before it named its errors worded its timeouts as kq7ctl does.
                      Result{"a2d", "error: no reply from the controller on /dev/x within 2000 ms",
                             -1, ETIMEDOUT},
                      Result{"setled", "error: /dev/x: the line did not take setled within 2000 ms",
                             -1, ETIMEDOUT},
                      // Replies out of range, signed, missing, or errors misspelt.
                      Result{"a2d", "70000", -1, EPROTO}, Result{"a2d", "-1", -1, EPROTO},
                      Result{"a2d", "+5", -1, EPROTO}, Result{"a2d", "", -1, EPROTO},
                      Result{"a2d", "error Eproto: x", -1, EPROTO},
                      Result{"a2d", "errors: 5", -1, EPROTO}));

} // namespace
