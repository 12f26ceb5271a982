// SPDX-License-Identifier: MIT
#include "reading.h"

#include "kq7_operations.h"
#include "number.h"
#include "period.h"

#include <array>

namespace kq7wire {

std::optional<std::string> parse_period(const std::string &text,
                                        std::chrono::milliseconds &period) {
    return kq7util::parse_period(text, period);
}

std::optional<std::string> parse_poll(const std::string &text, Reading &poll) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return "'" + text + "' is not READING=PERIOD, such as a2d/3=1s, pins=200ms or counter=5s";
    std::string reading = text.substr(0, eq);
    if (reading == "pins") {
        poll.topic = "pins";
        poll.request = "getpins";
    } else if (reading == "counter") {
        poll.topic = "counter";
        poll.request = "counter";
    } else if (reading.compare(0, 4, "a2d/") == 0 || reading.compare(0, 4, "pin/") == 0) {
        bool a2d = reading[0] == 'a';
        std::string number = reading.substr(4);
        if (number.empty() || number.size() > 3 ||
            number.find_first_not_of("0123456789") != std::string::npos)
            return "'" + reading + "': '" + number + "' is not a " + (a2d ? "channel" : "pin") +
                   " number";
        long operand = kq7util::parse_number(number).value_or(-1); // digits only by now
        std::array<char, 160> message{};
        if (kq7_check_operands(kq7_find_operation(a2d ? "a2d" : "input"), &operand, message.data(),
                               message.size()) != 0)
            return std::string(message.data());
        poll.topic = reading;
        poll.request = (a2d ? "a2d " : "input ") + number;
    } else {
        return "'" + reading + "' is not a reading: a2d/CHANNEL, pin/N, pins or counter";
    }
    return parse_period(text.substr(eq + 1), poll.period);
}

} // namespace kq7wire
