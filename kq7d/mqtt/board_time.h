// SPDX-License-Identifier: MIT
// How long a request line may keep the board, as the bridge's queue counts it: its pauses
// (`sleep MS`) as they say, and each command at what a command and its reply take on the line.
// An estimate that errs long, so that a commander's flood of long requests is bounded by the
// board's time it would take, and not by its few bytes alone.
#pragma once

#include <chrono>
#include <string>

namespace kq7d::mqtt {

// What one command is counted: its bytes and its reply at 9600 baud, and the board's turn.
constexpr std::chrono::milliseconds command_time{5};

// The board time of line, a request in kq7ctl's language; a line that does not read well is
// counted as one command (it is refused without reaching the board).
std::chrono::milliseconds board_time(const std::string &line);

} // namespace kq7d::mqtt
