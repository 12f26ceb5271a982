// SPDX-License-Identifier: MIT
// The request topics under kq7/NAME/ and what a message on each asks of the board: a request
// line in kq7ctl's language, checked against the library's table of operations, and the state
// to publish once it has been applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq7d::mqtt {

// The subscriptions, relative to kq7/NAME/.
const std::vector<std::string> &request_topics();

enum class Kind { Command, Pin, Led, Pwm, PwmChannel };

struct Request {
    Kind kind = Kind::Command;
    std::string line;        // the request line; for a pin, see pin_line
    int pin = -1;            // Kind::Pin: the pin to drive, which is made an output
    bool on = false;         // Kind::Pin: the level
    std::string state_topic; // relative topic of the state published once applied; "" for none
    std::string state;       // and its payload
};

// Reads a message on topic (relative to kq7/NAME/): fills request, or says what is wrong with
// the message (nothing of it may then reach the board).
std::optional<std::string> parse_request(const std::string &topic, const std::string &payload,
                                         Request &request);

// What is wrong with topic as the response topic of a request, where its answer would go; or
// nothing. Under kq7/ every bridge on the broker takes requests and publishes its states, under
// homeassistant/ are the discovery messages: an answer there would be a request or a state that
// nobody sent.
std::optional<std::string> check_response_topic(const std::string &topic);

// The line that drives pin to the level on, given tris as the board reports it: a set tris bit
// is an input, so the line first clears that bit, leaving every other pin's direction alone.
std::string pin_line(int pin, bool on, int tris);

// The text of a switch's state: ON or OFF, the payloads Home Assistant expects by default.
const char *switch_state(bool on);

} // namespace kq7d::mqtt
