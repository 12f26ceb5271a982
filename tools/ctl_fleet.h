// SPDX-License-Identifier: MIT
// kq7ctl on a broker's boards as a fleet: the list of the boards there, one list of commands
// run on every board that is online, a line of output per board, and watches on every board.
#pragma once

#include "command_language.h"
#include "kq7.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kq7ctl {

// What went wrong with a step on a board, in kq7ctl's words.
using FailureText =
    std::function<std::string(const std::string &port, const kq7_operation &op, int error)>;

// Whether port stands for every board on a broker: mqtt://HOST/+ (or mqtts://).
bool is_fleet(const std::string &port);

// kq7ctl --list URL: a line per board, "NAME online|offline VERSION SINCE" (- for what is not
// known), or a JSON object per line. 0, or 1 with the reason on standard error.
int list_fleet(const std::string &url, const kq7_options &options, bool json);

// The steps on every online board of the broker that port names, all boards at once; then a line
// per board in the order of their names: "NAME: REPLY..." ("NAME: ok" when there are none),
// "NAME: error: MESSAGE" for a board where a step failed, or with json an object. 0 when every
// board ran every step, 1 otherwise. A signal (interrupted set) ends each board's run between
// steps.
int run_on_fleet(const std::string &port, const std::vector<kq7wire::Step> &steps,
                 const kq7_options &options, const kq7wire::Style &style,
                 const FailureText &failure, const std::atomic<int> &interrupted);

// An event as kq7ctl prints it, without the newline: "READING VALUE" (the value as --hex asks,
// a byte for the pins and pin/N, a word for a2d/C and counter), or a JSON object; board, when
// not empty, goes first ("NAME: READING VALUE", "board" in JSON).
std::string event_text(const std::string &board, const char *reading, int value,
                       const kq7wire::Style &style);

// The readings watched on every online board of the broker that port names: a line per event
// from any of them, as event_text with the board's name, until a signal (interrupted set). A
// board that goes offline is said so on standard error, and its events go on when it is back.
// 0 after the signal, 1 when no board could be watched or standard output failed.
int watch_fleet(const std::string &port,
                const std::vector<std::pair<std::string, std::chrono::milliseconds>> &watches,
                const kq7_options &options, const kq7wire::Style &style,
                const std::atomic<int> &interrupted);

} // namespace kq7ctl
