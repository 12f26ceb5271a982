// SPDX-License-Identifier: MIT
// The simulator's decoder and board model, fed bytes directly.

#include "board_pty.h"
#include "controller.h"
#include "hex.h"
#include "live_view.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using namespace kq7sim;

namespace {

// What a stream of bytes decodes to, one line per event, as the trace words it.
std::vector<std::string> decode(const Bytes &stream, Board &board) {
    Decoder decoder;
    std::vector<std::string> events;
    for (std::uint8_t byte : stream) {
        Decoded d = decoder.feed(byte);
        if (d.dropped_size)
            events.push_back("dropped " + kq7util::hex(d.dropped.data(), d.dropped_size));
        if (d.unexpected)
            events.push_back("unexpected " + kq7util::hex(&byte, 1));
        if (d.has_command) {
            Board::Effect e = board.apply(d.command);
            std::string text = describe(d.command, e.arg);
            if (e.reply.size)
                text += " -> " + std::to_string(e.reply.value);
            events.push_back(text);
        }
    }
    return events;
}

std::vector<std::string> decode(const Bytes &stream) {
    Board board;
    return decode(stream, board);
}

struct Stream {
    const char *what;
    Bytes bytes;
    std::vector<std::string> events;
};

class Decoding : public ::testing::TestWithParam<Stream> {};

TEST_P(Decoding, YieldsTheCommandsOfTheStream) {
    EXPECT_EQ(decode(GetParam().bytes), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, Decoding,
    ::testing::Values(
        Stream{"reset", {0x00}, {"reset"}}, Stream{"check", {0x01}, {"check -> 0"}},
        Stream{"settris", {0x03, 0xD2}, {"settris 0xa5"}},
        Stream{"setpins", {0x04, 0x9E}, {"setpins 0x3c"}},
        Stream{"setarg_short", {0x07, 0xFF}, {"setarg 255"}},
        Stream{"setarg_long", {0x08, 0x81, 0x9A}, {"setarg 564"}},
        Stream{"setarg_long_bit8", {0x0A, 0x81, 0x9A}, {"setarg 820"}},
        Stream{"setarg_top", {0x0B, 0xFF, 0xFF}, {"setarg 65535"}},
        Stream{"led", {0x0D, 0x0C}, {"led on", "led off"}},
        Stream{"pins", {0x1A, 0x11, 0x2E}, {"low pin 5", "high pin 0", "toggle pin 7"}},
        Stream{"input", {0x27}, {"input pin 3 -> 0"}},
        Stream{"a2d", {0x32}, {"a2d channel 1 -> 0"}},
        Stream{"count", {0x06, 0xB2, 0x40}, {"setarg 100", "count pin 0 arg 100 -> 0"}},
        Stream{"pulseout", {0x06, 0xB2, 0x4F}, {"setarg 100", "pulseout pin 7 arg 100"}},
        Stream{"writeee_readee",
               {0x06, 0x85, 0x51, 0xD2, 0x52},
               {"setarg 10", "writeee addr 10 value 0xa5", "readee addr 10 -> 165"}},
        Stream{"pwm_main", {0x06, 0x80, 0x54, 0xE4}, {"setarg 0", "pwm channel -1 duty 200"}},
        Stream{"pwm_channel", {0x67, 0xE4}, {"pwm channel 3 duty 201"}},
        Stream{"get", {0x56, 0x57}, {"gettris -> 255", "getpins -> 0"}},
        Stream{"arg_wraps", {0x58, 0x59}, {"argdecr to 65535", "argincr to 0"}},
        Stream{"counter", {0x5A}, {"counter -> 0"}},
        Stream{"repeat", {0x06, 0x80, 0x5B}, {"setarg 0", "repeat 1 times"}},
        Stream{"resetall", {0x5C}, {"resetall"}},
        Stream{"pulsein",
               {0x7E, 0x73},
               {"pulsein pin 7 level low -> 0", "pulsein pin 1 level high -> 0"}},
        Stream{"freq",
               {0x06, 0x85, 0x0E, 0x84, 0x82, 0x9A},
               {"setarg 10", "freq pin 2 value 564 arg 10"}},
        Stream{"setcounter",
               {0x0E, 0x97, 0x0E, 0x91, 0x0E, 0x94, 0x0E, 0x92},
               {"setcounter scale 8 flag 1", "setcounter scale 1 flag 1",
                "setcounter scale 4 flag 0", "setcounter scale 2 flag 0"}},
        Stream{"rctime", {0x0E, 0xA5}, {"rctime pin 2 level high -> 0"}},
        // Garbage: reported, and decoding picks up at the next command byte.
        Stream{
            "data_bytes_alone", {0xFF, 0x80, 0x5C}, {"unexpected ff", "unexpected 80", "resetall"}},
        Stream{"unused_codes",
               {0x0F, 0x31, 0x53, 0x55, 0x5D, 0x5F, 0x0C},
               {"unexpected 0f", "unexpected 31", "unexpected 53", "unexpected 55", "unexpected 5d",
                "unexpected 5f", "led off"}},
        Stream{"broken_setarg", {0x06, 0x5C}, {"dropped 06", "resetall"}},
        Stream{"broken_long_setarg", {0x08, 0x81, 0x0D}, {"dropped 08 81", "led on"}},
        Stream{"broken_freq", {0x0E, 0x84, 0x82, 0x00}, {"dropped 0e 84 82", "reset"}},
        Stream{"bad_extended", {0x0E, 0x99, 0x0C}, {"dropped 0e", "unexpected 99", "led off"}},
        Stream{"prefix_then_command",
               {0x0E, 0x0E, 0xA0},
               {"dropped 0e", "rctime pin 0 level low -> 0"}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Controller, RecoversFromAnyGarbage) {
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes garbage(random() % 16);
        for (auto &b : garbage)
            b = static_cast<std::uint8_t>(random());
        garbage.push_back(0x5C);
        auto events = decode(garbage);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "resetall") << kq7util::hex(garbage.data(), garbage.size());
    }
}

TEST(Controller, PinsFollowTheCommandsAndAnswerQueries) {
    Board board;
    decode({0x04, 0x9E, 0x11, 0x14, 0x2E}, board); // setpins 0x3c, high 0, low 2, toggle 7
    EXPECT_EQ(board.pins, 0xB9);
    EXPECT_EQ(decode({0x21, 0x25, 0x2F, 0x57}, board),
              (std::vector<std::string>{"input pin 0 -> 1", "input pin 2 -> 0", "input pin 7 -> 1",
                                        "getpins -> 185"}));
}

TEST(Controller, ResetKeepsTheEepromAndTheAnswers) {
    Board board;
    board.answers.check = 0x42;
    decode({0x0A, 0x80, 0x80, 0x50, 0x85, 0x03, 0xD2, 0x0D, 0x54, 0xFF, 0x0E, 0x84, 0x82, 0x9A},
           board);
    EXPECT_EQ(board.eeprom[256], 10);
    EXPECT_EQ(board.freq.value, 564);
    decode({0x5C}, board);
    EXPECT_EQ(board.eeprom[256], 10);
    EXPECT_EQ(board.tris, 0xFF);
    EXPECT_FALSE(board.led);
    EXPECT_EQ(board.pwm_main, 0);
    EXPECT_EQ(board.arg, 0);
    EXPECT_EQ(board.freq.pin, -1);
    EXPECT_EQ(decode({0x01}, board), std::vector<std::string>{"check -> 66"});
}

TEST(Controller, RepliesUseTheConfiguredAnswers) {
    Board board;
    board.answers.a2d[1] = 1023;
    board.answers.counter = 65534;
    board.answers.rctime = 258;
    EXPECT_EQ(decode({0x32, 0x5A, 0x0E, 0xA5}, board),
              (std::vector<std::string>{"a2d channel 1 -> 1023", "counter -> 65534",
                                        "rctime pin 2 level high -> 258"}));
    Decoder decoder;
    Decoded d = decoder.feed(0x32);
    Reply r = board.apply(d.command).reply;
    EXPECT_EQ(kq7util::hex(r.bytes().data(), r.size), "03 ff"); // high byte first
}

TEST(LiveView, RedrawsInPlaceOnATerminalOnly) {
    Pty pty;
    int terminal = open(pty.slave_path().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    Board board;
    board.led = true;
    board.pwm_main = 254;
    LiveView on_terminal(terminal);
    on_terminal.show(board);
    on_terminal.finish(std::chrono::seconds(5));
    std::string drawn;
    for (auto b : pty.drain())
        drawn += char(b);
    EXPECT_NE(drawn.find("\r\033[K"), std::string::npos);
    EXPECT_NE(drawn.find("LED (*)"), std::string::npos);
    EXPECT_NE(drawn.find("[################################] 254/255"), std::string::npos);
    close(terminal);

    std::FILE *file = std::tmpfile();
    LiveView off_terminal(fileno(file));
    off_terminal.show(board);
    off_terminal.finish(std::chrono::seconds(5));
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

} // namespace
