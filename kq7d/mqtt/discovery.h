// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery: one retained config message per entity under homeassistant/,
// all of them naming the board as one device. The LED and the output pins are switches, the input
// pins binary sensors, the main PWM output and each PWM channel a light whose brightness is its
// duty, the polled counter and A/D channels sensors.
#pragma once

#include "polled_reading.h"

#include <array>
#include <string>
#include <vector>

namespace kq7d::mqtt {

struct Retained {
    std::string topic; // absolute
    std::string payload;
};

// Which pins are inputs (announced as binary sensors), by pin number.
using PinInputs = std::array<bool, 8>;

// The config messages for the board bridged as kq7/NAME/, name being one that
// check_discovery_name takes: its ids are made of it as it is. Each pin is announced as what its
// direction makes it, and its config as the other component is emptied (an empty retained
// config is how Home Assistant removes an entity): a pin that was an output in an earlier run
// leaves no switch behind.
std::vector<Retained> discovery_messages(const std::string &name, const std::vector<Poll> &polls,
                                         const PinInputs &inputs);

// The topics under which discovery_messages may announce the board's entities (wildcards):
// where an earlier run's configs are looked for.
std::string discovery_pattern(const std::string &name);

// text as a JSON string, quotes included.
std::string json_string(const std::string &text);

} // namespace kq7d::mqtt
