// SPDX-License-Identifier: MIT
// The light periodic read of the board's pins' directions (gettris) that finds a board reset
// behind kq7d's back when nobody asks anything: a board back at power-on has every pin an input,
// which the model (board_model.h) finds contradicts the directions kq7d set. One byte each way
// per period: at the default of a second, some 0.03 % of a 57600 baud line. Any gettris the board
// answers (a request's, the reads after a reopen) counts as the period's read.
#pragma once

#include <chrono>

namespace kq7d {

class DirectionsCheck {
  public:
    using Clock = std::chrono::steady_clock;

    // period 0: never.
    explicit DirectionsCheck(std::chrono::milliseconds period);

    // How long a wait for work may last before the next read is due: -1 for no limit, as
    // poll(2) takes it.
    int wait_ms(Clock::time_point now) const;
    bool due(Clock::time_point now) const;
    // The directions were read (or asked for) at now: the next read is a period later.
    void read(Clock::time_point now);

  private:
    std::chrono::milliseconds period_;
    Clock::time_point next_;
};

} // namespace kq7d
