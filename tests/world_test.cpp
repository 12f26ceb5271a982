// SPDX-License-Identifier: MIT
// The world outside the simulated board, without a process or a clock: the pins as the board
// reads them, the waves' values and steps, and the world's steps and requests over time.

#include "controller.h"
#include "options.h"
#include "wave.h"
#include "world.h"

#include <gtest/gtest.h>
#include <utility>

using namespace kq7sim;

namespace {

// The board's reply to one command's bytes.
int reply(Board &board, std::initializer_list<std::uint8_t> bytes) {
    Decoder decoder;
    for (std::uint8_t b : bytes) {
        Decoded d = decoder.feed(b);
        if (d.has_command)
            return board.apply(d.command).reply.value;
    }
    return -1;
}

Wave wave(const std::string &text, int top = 65535) {
    Wave w;
    auto error = parse_wave(text, top, true, w);
    EXPECT_FALSE(error) << text << ": " << error.value_or("");
    return w;
}

struct PinCase {
    const char *what;
    int tris, latch, driven, levels;
    int reads;
};

class PinLevels : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinLevels, AnswerGetpinsAndInput) {
    const PinCase &c = GetParam();
    Board board;
    board.tris = c.tris;
    board.pins = c.latch;
    board.answers.driven = c.driven;
    board.answers.levels = c.levels;
    EXPECT_EQ(reply(board, {0x57}), c.reads);
    for (int pin = 0; pin < 8; ++pin)
        EXPECT_EQ(reply(board, {static_cast<std::uint8_t>(0x21 + 2 * pin)}), (c.reads >> pin) & 1)
            << "input pin " << pin;
}

INSTANTIATE_TEST_SUITE_P(
    World, PinLevels,
    ::testing::Values(
        // As the simulator always answered: nothing outside, the pins read what was written.
        PinCase{"nothing_driven", 0xFF, 0x3C, 0x00, 0x00, 0x3C},
        PinCase{"inputs_read_the_outside", 0xFF, 0x3C, 0xFF, 0xA5, 0xA5},
        PinCase{"outputs_win", 0x00, 0x3C, 0xFF, 0xA5, 0x3C},
        PinCase{"mixed_directions", 0xF0, 0x05, 0xFF, 0xAA, 0xA5},
        PinCase{"some_inputs_driven", 0xFF, 0x0F, 0x03, 0x00, 0x0C},
        PinCase{"levels_of_pins_not_driven_do_not_count", 0xFF, 0x00, 0x01, 0xFE, 0x00}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(World, WhatIsDrivenOutlivesAReset) {
    Board board;
    board.answers.driven = 0x04;
    board.answers.levels = 0x04;
    reply(board, {0x5C}); // resetall
    EXPECT_EQ(reply(board, {0x57}), 0x04);
}

TEST(Wave, SquareIsHighThenLowEachPeriod) {
    Wave w = wave("square:200", 1);
    std::vector<std::pair<std::int64_t, int>> at = {
        {0, 1}, {99999, 1}, {100000, 0}, {199999, 0}, {200000, 1}, {1000000, 1}, {1150000, 0}};
    for (auto [us, value] : at)
        EXPECT_EQ(w.at(us), value) << us;
    EXPECT_EQ(w.next_step(0), 100000);
    EXPECT_EQ(w.next_step(99999), 100000);
    EXPECT_EQ(w.next_step(100000), 200000);
    w.start_us = 30000; // given later: its period starts then
    EXPECT_EQ(w.at(30000), 1);
    EXPECT_EQ(w.at(129999), 1);
    EXPECT_EQ(w.at(130000), 0);
    EXPECT_EQ(w.next_step(30000), 130000);
    EXPECT_EQ(wave("square:100:10:20").at(60000), 10);
}

TEST(Wave, SineStepsBetweenItsBoundsAndHoldsEachStep) {
    Wave w = wave("sine:400:100:900");
    EXPECT_EQ(w.at(0), 500);
    EXPECT_EQ(w.at(100000), 900);
    EXPECT_EQ(w.at(200000), 500);
    EXPECT_EQ(w.at(300000), 100);
    EXPECT_EQ(w.at(103999), 900); // held until the next step, a hundredth of the period on
    EXPECT_EQ(w.next_step(100000), 104000);
    int least = 1 << 30, most = -1;
    for (std::int64_t us = 0; us < 400000; us += 500) {
        least = std::min(least, w.at(us));
        most = std::max(most, w.at(us));
    }
    EXPECT_EQ(least, 100);
    EXPECT_EQ(most, 900);
    EXPECT_EQ(wave("sine:50:0:100").next_step(0), 1000); // no step shorter than 1 ms
    EXPECT_EQ(Wave{}.next_step(0), Wave::never);
}

TEST(Wave, IsWrittenAsItIsGiven) {
    for (const char *text : {"512", "square:200:0:65535", "sine:1000:0:1023", "square:2:7:3"})
        EXPECT_EQ(wave(text).text(), text);
    EXPECT_EQ(wave("square:200", 1).text(), "square:200:0:1");
}

TEST(World, TracesASquaresStepsButNotASines) {
    Options options;
    options.pins[2] = wave("square:200", 1);
    options.a2d[1] = wave("sine:400:0:100");
    options.answers.counter = 9;
    World world(options);
    Board board;
    world.start(board);
    EXPECT_EQ(board.answers.driven, 0x04);
    EXPECT_EQ(board.answers.levels, 0x04);
    EXPECT_EQ(board.answers.a2d[1], 50);
    EXPECT_EQ(board.answers.counter, 9);

    std::vector<std::pair<std::int64_t, std::string>> traced;
    int moments = 0;
    auto stepped = [&](std::int64_t us, const std::vector<std::string> &lines) {
        ++moments;
        for (const std::string &line : lines)
            traced.emplace_back(us, line);
    };
    world.advance(board, 250000, stepped);
    EXPECT_EQ(traced, (std::vector<std::pair<std::int64_t, std::string>>{
                          {100000, "pin 2 driven 0"}, {200000, "pin 2 driven 1"}}));
    EXPECT_EQ(moments, 250000 / 4000); // the sine's steps, the square's among them
    EXPECT_EQ(board.answers.a2d[1], options.a2d[1].at(248000));
    EXPECT_EQ(world.next_step(), 252000);

    // A wave given by a request starts then, and replaces the one before.
    World::Outcome r = world.request("pin 2 square:300", 250000, board);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.done, "pin 2 driven square:300:0:1");
    traced.clear();
    world.advance(board, 400000, stepped);
    EXPECT_EQ(traced,
              (std::vector<std::pair<std::int64_t, std::string>>{{400000, "pin 2 driven 0"}}));
    EXPECT_EQ(board.answers.levels & 0x04, 0);
}

TEST(World, ARefusedRequestChangesNothing) {
    Options options;
    World world(options);
    Board board;
    world.start(board);
    ASSERT_EQ(world.request("a2d 3 square:200:1:2", 0, board).error, std::nullopt);
    Answers before = board.answers;
    std::int64_t next = world.next_step();
    for (const char *line : {"pins 0x100", "a2d 3 sine:200:0:65536", "pin 3", "counter x"}) {
        EXPECT_NE(world.request(line, 1000, board).error, std::nullopt) << line;
        EXPECT_EQ(board.answers.a2d, before.a2d) << line;
        EXPECT_EQ(board.answers.driven, before.driven) << line;
        EXPECT_EQ(board.answers.counter, before.counter) << line;
        EXPECT_EQ(world.next_step(), next) << line;
    }
}

} // namespace
