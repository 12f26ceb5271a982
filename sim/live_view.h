// SPDX-License-Identifier: MIT
// A one-line picture of the board, redrawn in place on a terminal: the LED and the main PWM
// output's duty as a bar. Off a terminal it draws nothing, so logs and pipes stay clean. A
// terminal that stops reading (Ctrl-S) only loses pictures: they go through a Sink.
#pragma once

#include "controller.h"
#include "sink.h"

#include <chrono>
#include <memory>

namespace kq7sim {

class LiveView {
  public:
    explicit LiveView(int fd);
    void show(const Board &board);
    // Leaves the cursor below the picture, waiting at most `wait` for the terminal to take it.
    void finish(std::chrono::milliseconds wait);

  private:
    std::unique_ptr<Sink> sink_; // none off a terminal
    bool drawn_ = false;
};

} // namespace kq7sim
