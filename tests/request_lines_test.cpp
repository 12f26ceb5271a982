// The answers of kq7d, as the library reads them through its socket or a broker: each form of
// error to its errno, and only the answers an operation can have taken as its result.

#include "request_lines.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

struct Answer {
    const char *op;
    const char *answer;
    int result; // -1: an error, with error below
    int error;
};

class Answers : public ::testing::TestWithParam<Answer> {};

TEST_P(Answers, GiveTheResultOrTheErrno) {
    const Answer &a = GetParam();
    const kq7_operation *op = kq7_find_operation(a.op);
    ASSERT_TRUE(op);
    errno = 0;
    EXPECT_EQ(kq7_detail::result_of(*op, a.answer), a.result) << a.answer;
    EXPECT_EQ(errno, a.result < 0 ? a.error : 0) << a.answer;
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, Answers,
    ::testing::Values(
        Answer{"setled", "ok", 0, 0}, Answer{"a2d", "777", 777, 0}, Answer{"gettris", "0", 0, 0},
        Answer{"counter", "65535", 65535, 0},
        // Errors by name, as kq7d gives them, and by their words, as it gave them before.
        Answer{"a2d", "error EPROTO: incomplete reply", -1, EPROTO},
        Answer{"a2d", "error ETIMEDOUT: no reply from the controller", -1, ETIMEDOUT},
        Answer{"setled", "error EBUSY: the port is taken", -1, EBUSY},
        Answer{"setled", "error ENOSUCHNAME: something new", -1, EIO},
        Answer{"a2d", "error: no reply from the controller on /dev/x within 2000 ms", -1,
               ETIMEDOUT},
        Answer{"setled", "error: /dev/x: the line did not take setled within 2000 ms", -1,
               ETIMEDOUT},
        Answer{"a2d", "error: incomplete reply from the controller on /dev/x", -1, EPROTO},
        Answer{"a2d", "error: kq7d is stopping", -1, EIO},
        // Answers the operation cannot have.
        Answer{"a2d", "ok", -1, EPROTO}, Answer{"setled", "5", -1, EPROTO},
        Answer{"a2d", "70000", -1, EPROTO}, Answer{"a2d", "-1", -1, EPROTO},
        Answer{"a2d", "+5", -1, EPROTO}, Answer{"a2d", "", -1, EPROTO},
        Answer{"a2d", "5 6", -1, EPROTO}, Answer{"a2d", "error Eproto: x", -1, EPROTO},
        Answer{"a2d", "errors: 5", -1, EPROTO}));

TEST(RequestLines, SpellEachOperationAsKq7ctlDoes) {
    const long pwm[] = {-1, 200, 0};
    EXPECT_EQ(kq7_detail::request_line(*kq7_find_operation("pwm"), pwm), "pwm -1 200 0");
    EXPECT_EQ(kq7_detail::request_line(*kq7_find_operation("check"), nullptr), "check");
}

} // namespace
