// SPDX-License-Identifier: MIT
// The bytes each operation puts on the line, through each of the library's APIs: the encoding
// cases (testing/encoding_cases.txt) by the classic functions, the handle API and the C++ API's
// methods (one for each operation of the list), a query's reply read back; and what the classic
// API sends for operands it does not check.

#include "board_pty.h"
#include "cpp_methods.h"
#include "encoding_cases.h"
#include "kq7.h"
#include "kq7.hpp"
#include "on_pty.h"
#include "operation_list.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

using kq7_testing::Operands;

// The classic API's function of each operation, by the table's name.
const std::map<std::string, std::function<int(const Operands &)>> classic = {
    {"reset", [](const Operands &) { return kq7reset(); }},
    {"settris", [](const Operands &a) { return kq7settris(a[0]); }},
    {"setpins", [](const Operands &a) { return kq7setpins(a[0]); }},
    {"setled", [](const Operands &a) { return kq7setLED(a[0]); }},
    {"low", [](const Operands &a) { return kq7low(a[0]); }},
    {"high", [](const Operands &a) { return kq7high(a[0]); }},
    {"toggle", [](const Operands &a) { return kq7toggle(a[0]); }},
    {"pulseout", [](const Operands &a) { return kq7pulseout(a[0], a[1]); }},
    {"writeee", [](const Operands &a) { return kq7writeee(a[0], a[1]); }},
    {"pwm", [](const Operands &a) { return kq7pwm(a[0], a[1], a[2]); }},
    {"argdecr", [](const Operands &) { return kq7argdecr(); }},
    {"argincr", [](const Operands &) { return kq7argincr(); }},
    {"repeat", [](const Operands &a) { return kq7repeat(a[0]); }},
    {"resetall", [](const Operands &) { return kq7resetall(); }},
    {"freq", [](const Operands &a) { return kq7freq(a[0], a[1], a[2]); }},
    {"setcounter", [](const Operands &a) { return kq7setcounter(a[0], a[1]); }},
    {"check", [](const Operands &) { return kq7check(); }},
    {"input", [](const Operands &a) { return kq7input(a[0]); }},
    {"a2d", [](const Operands &a) { return kq7a2d(a[0]); }},
    {"count", [](const Operands &a) { return kq7count(a[0], a[1]); }},
    {"readee", [](const Operands &a) { return kq7readee(a[0]); }},
    {"gettris", [](const Operands &) { return kq7gettris(); }},
    {"getpins", [](const Operands &) { return kq7getpins(); }},
    {"counter", [](const Operands &) { return kq7counter(); }},
    {"pulsein", [](const Operands &a) { return kq7pulsein(a[0], a[1]); }},
    {"rctime", [](const Operands &a) { return kq7rctime(a[0], a[1]); }},
};

using kq7_testing::cpp_methods;

// Plays the board for one case: takes its bytes and, for a query, answers once they are all in
// (as a real board does) with a reply whose value the call must return.
class Board {
  public:
    Board(Pty &pty, const EncodingCase &c) : size_((c.bytes.size() + 1) / 3) {
        if (c.op->reply == KQ7_REPLY_BYTE)
            reply_ = {{0xA5}, 0xA5};
        else if (c.op->reply == KQ7_REPLY_WORD)
            reply_ = {{0x12, 0x34}, 0x1234};
        thread_ = std::thread([this, &pty] {
            got_ = pty.receive(size_);
            if (got_.size() == size_)
                pty.send(reply_.first);
        });
    }
    // What the line carried, once the call has returned: the case's bytes and nothing after.
    std::string sent(Pty &pty) {
        thread_.join();
        Bytes more = pty.drain(20ms);
        got_.insert(got_.end(), more.begin(), more.end());
        return hex(got_);
    }
    int expected() const { return reply_.second; }

  private:
    std::size_t size_;
    std::pair<Bytes, int> reply_{{}, 0};
    Bytes got_;
    std::thread thread_;
};

class Encoding : public ::testing::TestWithParam<EncodingCase> {
  protected:
    Pty pty;
};

TEST_P(Encoding, TheClassicFunctionSendsTheBytes) {
    const EncodingCase &c = GetParam();
    auto call = classic.find(c.op->name);
    if (call == classic.end()) // the classic API keeps the operations it was made with
        GTEST_SKIP() << "the classic API has no " << c.op->name;
    ASSERT_EQ(kq7openport(pty.slave_path().c_str()), 0);
    Board board(pty, c);
    int result = call->second(c.all());
    EXPECT_EQ(board.sent(pty), c.bytes);
    kq7closeport();
    // Output commands give 1 for the bytes sent whole, queries the reply.
    EXPECT_EQ(result, c.op->reply == KQ7_REPLY_NONE ? 1 : board.expected());
}

TEST_P(Encoding, TheHandleAPISendsTheBytes) {
    const EncodingCase &c = GetParam();
    kq7_options options{};
    options.timeout_ms = 5000;
    kq7_board *handle = kq7_open(pty.slave_path().c_str(), &options);
    ASSERT_NE(handle, nullptr);
    Board board(pty, c);
    Operands operands = c.all();
    int result = kq7_call(handle, c.op, operands.data());
    EXPECT_EQ(board.sent(pty), c.bytes);
    kq7_close(handle);
    EXPECT_EQ(result, c.op->reply == KQ7_REPLY_NONE ? 0 : board.expected());
}

TEST_P(Encoding, TheCppMethodSendsTheBytes) {
    const EncodingCase &c = GetParam();
    kq7::board handle(pty.slave_path(), kq7::options{5s, false});
    Board board(pty, c);
    int result = cpp_methods().at(c.op->name)(handle, c.all());
    EXPECT_EQ(board.sent(pty), c.bytes);
    EXPECT_EQ(result, c.op->reply == KQ7_REPLY_NONE ? 0 : board.expected());
}

INSTANTIATE_TEST_SUITE_P(Cases, Encoding, ::testing::ValuesIn(encoding_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(EncodingCases, CoverEveryOperation) {
    std::set<std::string> covered;
    for (const EncodingCase &c : encoding_cases())
        covered.insert(c.op->name);
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(covered.count(table[i].name), 1u) << "no encoding case of " << table[i].name;
}

struct Unchecked {
    const char *what;
    std::function<int()> call;
    const char *bytes;
    Bytes reply; // a query's
    int result;
};

using Classic = OnPty<::testing::TestWithParam<Unchecked>>;

// The classic API sends what the arithmetic gives, in range or not.
TEST_P(Classic, SendsOperandsAsTheArithmeticGivesThem) {
    const Unchecked &u = GetParam();
    std::size_t size = (std::string(u.bytes).size() + 1) / 3;
    Bytes got;
    std::thread board([&] {
        got = pty.receive(size);
        if (got.size() == size)
            pty.send(u.reply);
    });
    EXPECT_EQ(u.call(), u.result);
    board.join();
    EXPECT_EQ(hex(got), u.bytes);
    EXPECT_EQ(hex(pty.drain(20ms)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Unchecked, Classic,
    ::testing::Values(Unchecked{"led_on_odd", [] { return kq7setLED(3); }, "0d", {}, 1},
                      Unchecked{"high_pin_8", [] { return kq7high(8); }, "21", {}, 1},
                      Unchecked{
                          "setcounter_other", [] { return kq7setcounter(3, 1); }, "0e 91", {}, 1},
                      // The only command that masks its operand: any channel is one of eight.
                      Unchecked{"a2d_masked", [] { return kq7a2d(9); }, "32", {0x03, 0xFF}, 1023}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(CommandsOnAClosedPort, ReportTheFailedWrite) {
    EXPECT_EQ(kq7setLED(1), -1);
    EXPECT_EQ(kq7pwm(-1, 10, 0), -1);
}

} // namespace
