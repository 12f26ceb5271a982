// SPDX-License-Identifier: MIT
// The world outside the board, as far as the board can tell: the levels driven onto its pins,
// the values on its A/D channels and its counter. Each is a wave over time, given on the
// command line or changed while the simulator runs through its control requests:
//
//   pin N 0|1|z|square:PERIOD   drive pin N (0..7) low, high, not at all, or with a square wave
//   pins BYTE|z                 drive all eight pins to BYTE's bits, or release them all
//   a2d CH VALUE|WAVE           channel CH (0..7): a value, square:... or sine:... (0..65535)
//   counter WORD                the counter's value (0..65535)
//   reset                       the board back at its power-on state, as a brown-out leaves it
//
// The board reads an input pin (tris bit 1) at the level driven onto it; an output pin keeps its
// own level whatever is driven onto it, as the board's driver wins. A pin nothing drives reads
// the level last written to it, as the simulator always has.
#pragma once

#include "controller.h"
#include "options.h"
#include "wave.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kq7sim {

class World {
  public:
    explicit World(const Options &options);

    // The board's inputs as the world gives them at the start.
    void start(Board &board) const;
    // Takes every step the waves make up to `us`, in time order, the board's inputs following
    // each; after each moment's steps, stepped(moment, lines), lines saying what to trace: a
    // square's steps, not a sine's, which show in the waveform and in what the board answers.
    void
    advance(Board &board, std::int64_t us,
            const std::function<void(std::int64_t, const std::vector<std::string> &)> &stepped);
    // When advance next has a step to take; Wave::never for none.
    std::int64_t next_step() const { return next_; }

    struct Outcome {
        std::optional<std::string> error; // nothing: done; else why not, and nothing was changed
        std::string done;                 // what was done, to trace
        bool board_reset = false;         // the board is at power-on: what it was taking is lost
    };
    // Carries out one control request at `us`, the board's inputs following it.
    Outcome request(const std::string &line, std::int64_t us, Board &board);

  private:
    // The inputs, each with its wave and the time of its next step: the 8 pins, the 8 A/D
    // channels, the counter.
    static constexpr int pin_inputs = 8, a2d_inputs = 8, inputs = pin_inputs + a2d_inputs + 1;
    struct Input {
        std::optional<Wave> wave; // nothing: a pin nothing drives
        std::int64_t next = Wave::never;
    };
    void set(int input, std::optional<Wave> wave, std::int64_t us);
    void give(int input, std::int64_t us, Board &board) const;
    std::string describe(int input, std::int64_t us, bool whole) const;
    void find_next();

    std::array<Input, inputs> inputs_;
    std::int64_t next_ = Wave::never;
};

} // namespace kq7sim
