// SPDX-License-Identifier: MIT
// The board over time as a Value Change Dump, the text format logic analysers and waveform
// viewers read: the 8 pins at the levels the board reads them and their directions (1: input),
// the LED, the main PWM output's duty and each channel's, and the frequency output (its pin and
// value); then what the world outside gives the board: the pins it drives, each A/D channel's
// value and the counter's. Stamped in microseconds since the simulator started. Each multi-bit
// value is one wire per bit
// ("pwm [7]" ... "pwm [0]"), the form every reader takes, down to those that know no vectors.
#pragma once

#include "controller.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kq7sim {

class Vcd {
  public:
    Vcd();
    // The declarations and the board's values at time 0.
    std::string start(const Board &board);
    // The values that changed since the last call, at `micros`; "" when none did.
    std::string update(const Board &board, std::int64_t micros);
    // The end of the recording, at `micros` or at the last change if that came later.
    std::string end(std::int64_t micros);

  private:
    struct Signal {
        std::string name;
        int bits;
        int first; // bit b's identifier is the number first + b
    };
    std::vector<int> values(const Board &board) const; // one per signal
    std::string bits_of(std::size_t signal, int value, int old, bool all) const;
    std::vector<Signal> signals_;
    std::vector<int> last_;
    std::int64_t last_time_ = -1;
};

} // namespace kq7sim
