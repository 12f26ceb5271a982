// SPDX-License-Identifier: MIT
// What a message's payload may be: short printable text. Binary data, overlong text and words
// that are not what the topic takes are refused here, before anything reaches the board.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kq7d::mqtt {

// The longest request line the command topic takes, as the daemon's socket does.
constexpr std::size_t command_limit = 4096;
// The longest value a set topic takes: room for "0x00ff" and some spaces, no more.
constexpr std::size_t value_limit = 32;

// Sets text to the payload without surrounding blanks; or says why it is not text: longer than
// limit bytes, or holding a byte that is no printable ASCII (a NUL, a line break, UTF-8, ...).
std::optional<std::string> payload_text(const std::string &payload, std::size_t limit,
                                        std::string &text);

// 0, 1, ON or OFF (in any case), as a switch's topic and Home Assistant send them.
std::optional<std::string> parse_switch(const std::string &text, bool &on);

// A number, decimal or hexadecimal after 0x, as kq7ctl reads them; the range is the table's.
std::optional<std::string> parse_value(const std::string &text, long &value);

} // namespace kq7d::mqtt
