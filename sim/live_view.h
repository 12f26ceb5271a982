// A one-line picture of the board, redrawn in place on a terminal: the LED and the main PWM
// output's duty as a bar. Off a terminal it draws nothing, so logs and pipes stay clean.
#pragma once

#include "controller.h"

#include <cstdio>

namespace kq7sim {

class LiveView {
  public:
    explicit LiveView(std::FILE *out);
    void show(const Board &board);
    // Leaves the cursor below the picture.
    void finish();

  private:
    std::FILE *out_;
    bool enabled_;
    bool drawn_ = false;
};

} // namespace kq7sim
