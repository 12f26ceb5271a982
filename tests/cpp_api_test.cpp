// SPDX-License-Identifier: MIT
// The C++ API: what it throws, when, and that a board's port lives as long as its object.

#include "board_pty.h"
#include "kq7.hpp"
#include "sim_process.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

using namespace std::chrono_literals;

namespace {

std::errc error_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        return static_cast<std::errc>(e.code().value());
    }
    ADD_FAILURE() << "no std::system_error";
    return std::errc();
}

TEST(CppApi, RunsOperationsByTheTablesNamesWithDefaultArguments) {
    SimProcess sim({"--a2d", "3=512"});
    kq7::board board(sim.path, {5s});
    board.settris(0x5A);
    EXPECT_EQ(board.gettris(), 0x5A);
    EXPECT_EQ(board.a2d(3), 512);
    board.pwm(-1, 128); // arg defaults to 0
    board.setled(1);
    board.writeee(300, 7);
    EXPECT_EQ(board.readee(300), 7);
}

TEST(CppApi, AnOperandOutOfRangeThrowsTheTablesMessageBeforeAnythingIsSent) {
    Pty pty;
    kq7::board board(pty.slave_path());
    try {
        board.high(9);
        ADD_FAILURE() << "high(9) was accepted";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "high: pin 9 is out of range 0..7");
    }
    EXPECT_THROW(board.setcounter(3, 0), std::out_of_range);
    EXPECT_THROW(board.a2d(8), std::out_of_range);
    EXPECT_THROW(board.write(256), std::out_of_range);
    EXPECT_EQ(hex(pty.drain()), "");
}

// The check behind every method: a name the table does not have, or operands the operation
// cannot take, say so (a name it could not find once threw whatever an unwritten buffer held).
TEST(CppApi, ACallTheTableCannotTakeThrowsWhatIsWrong) {
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[] { kq7::detail::check("blink", {}); }, "kq7: no operation named 'blink'"},
        {[] {
             kq7::detail::check("high", {1, 2});
         },
         "high: 2 operands given, it takes 1"},
        {[] { kq7::detail::check("pulseout", {1}); }, "pulseout: missing arg"},
        {[] { kq7::detail::check("pwm", {-1}); }, "pwm: missing duty"},
    };
    for (const auto &[call, message] : cases) {
        try {
            call();
            ADD_FAILURE() << message << ": accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(CppApi, AnOperandLeftOutSendsWhatItsDefaultDoes) {
    Pty pty;
    kq7::board board(pty.slave_path());
    board.pwm(-1, 200, kq7_find_operation("pwm")->operands[2].default_value);
    std::string given = hex(pty.drain());
    board.pwm(-1, 200);
    EXPECT_EQ(hex(pty.drain()), given);
    EXPECT_NE(given, "");
}

TEST(CppApi, AnOperandLeftOutTakesTheTablesDefault) {
    kq7::detail::checked_call c = kq7::detail::check("pwm", {-1, 200});
    EXPECT_STREQ(c.op->name, "pwm");
    EXPECT_EQ(c.operands[0], -1);
    EXPECT_EQ(c.operands[1], 200);
    EXPECT_EQ(c.operands[2], kq7_find_operation("pwm")->operands[2].default_value);
    EXPECT_THROW(kq7::detail::check("pwm", {-1, 256}), std::out_of_range);
}

TEST(CppApi, FailuresThrowSystemErrorsWithTheErrno) {
    EXPECT_EQ(error_of([] { kq7::board("/nonexistent/ttyKQ7"); }),
              std::errc::no_such_file_or_directory);

    Pty pty;
    kq7::board first(pty.slave_path());
    EXPECT_EQ(error_of([&] { kq7::board second(pty.slave_path()); }),
              std::errc::device_or_resource_busy);

    kq7::options shared;
    shared.shared = true;
    Pty other;
    kq7::board a(other.slave_path(), shared), b(other.slave_path(), shared);
    a.reset();
    b.reset();
    EXPECT_EQ(hex(other.drain()), "00 00");
}

TEST(CppApi, ASilentBoardTimesOut) {
    SimProcess sim({"--silent"});
    kq7::board board(sim.path, {200ms});
    EXPECT_EQ(error_of([&] { board.counter(); }), std::errc::timed_out);
}

TEST(CppApi, AMovedBoardKeepsThePortAndCloseReleasesIt) {
    Pty pty;
    kq7::board first(pty.slave_path());
    kq7::board moved(std::move(first));
    EXPECT_EQ(first.native_handle(), nullptr);
    moved.resetall();
    EXPECT_EQ(hex(pty.drain()), "5c");
    moved.close();
    EXPECT_EQ(error_of([&] { moved.reset(); }), std::errc::bad_file_descriptor);
    kq7::board again(pty.slave_path()); // the lock went with the close
    again.toggle(2);
    EXPECT_EQ(hex(pty.drain()), "24");
}

} // namespace
