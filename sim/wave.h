// SPDX-License-Identifier: MIT
// A value the world outside the board gives one of its inputs over time: a fixed value, a
// square wave or a sine. A wave holds each value from one step to the next, so that what the
// board answers at any moment is what the trace and the waveform show for that moment.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kq7sim {

struct Wave {
    enum class Shape { Fixed, Square, Sine };
    Shape shape = Shape::Fixed;
    int low = 0;  // a fixed wave's value; a square's second half, a sine's least
    int high = 0; // a square's first half, a sine's most
    std::int64_t period_us = 0;
    std::int64_t start_us = 0; // where the first period starts

    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

    // The value at `us` (microseconds since the simulator started).
    int at(std::int64_t us) const;
    // The first step after `us`: the first time the value may change; never for a fixed one.
    std::int64_t next_step(std::int64_t us) const;
    // As it is written on the command line: "512", "square:200:0:1", "sine:1000:0:1023".
    std::string text() const;
};

// Periods are whole milliseconds in this range.
constexpr long min_period_ms = 2;
constexpr long max_period_ms = 3600000;

// A wave as written: VALUE, square:PERIOD[:LOW:HIGH] or, when sine is allowed,
// sine:PERIOD[:MIN:MAX], every value in 0..top (LOW:HIGH and MIN:MAX default to 0:top): fills
// wave, or says what is wrong with text ("'x' is not a number in 0..1023").
std::optional<std::string> parse_wave(const std::string &text, int top, bool sine, Wave &wave);

// What drives a pin: 0, 1, square:PERIOD (or a wave between 0 and 1), or z for nothing: fills
// wave (left empty for z), or says what is wrong with text.
std::optional<std::string> parse_pin_wave(const std::string &text, std::optional<Wave> &wave);

} // namespace kq7sim
