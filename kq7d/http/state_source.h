// SPDX-License-Identifier: MIT
// Where the page's server learns what the board's state is and when it changes: the readings
// the page shows, by name, and whether the board is there. The server keeps the latest of each
// and pushes every change to the pages that listen; how the state is found out is the source's
// business (model_state.h has it from the daemon's model of the board and its watches).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq7d::http {

// One thing the page shows: "pins" and "tris" (bytes), "counter" and "a2d/C" (words), "led"
// (0 or 1), "pwm" (the main output's duty) and "pwm/C" (a channel's). No value: not known.
struct Reading {
    std::string name;
    std::optional<long> value;
};

class StateSource {
  public:
    // Told of each change, one call at a time, in the order they happened, on any thread.
    class Listener {
      public:
        virtual ~Listener() = default;
        // A reading changed, or an A/D channel was sampled again (its plot gains a point).
        virtual void changed(const Reading &reading) = 0;
        virtual void board_state(bool up) = 0;
    };

    virtual ~StateSource() = default;
    // The names of the readings the page shows, in the order it shows them.
    virtual std::vector<std::string> readings() const = 0;
    // Starts telling listener (which outlives stop()).
    virtual void start(Listener &listener) = 0;
    // No call to the listener begins after it returns. Idempotent.
    virtual void stop() = 0;
    // A request line sent through the page was answered: the source may learn from it (and
    // tell the listener) what it changed.
    virtual void requested(const std::string &line, const std::string &answer) = 0;
};

} // namespace kq7d::http
