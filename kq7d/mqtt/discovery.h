// Home Assistant's MQTT discovery: one retained config message per entity under homeassistant/,
// all of them naming the board as one device. The LED and the pins are switches, the main PWM
// output a light whose brightness is its duty, each polled A/D channel a sensor.
#pragma once

#include "polled_reading.h"

#include <string>
#include <vector>

namespace kq7d::mqtt {

struct Retained {
    std::string topic; // absolute
    std::string payload;
};

// The config messages for the board bridged as kq7/NAME/, name being one that
// check_discovery_name takes: its ids are made of it as it is.
std::vector<Retained> discovery_messages(const std::string &name, const std::vector<Poll> &polls);

// text as a JSON string, quotes included.
std::string json_string(const std::string &text);

} // namespace kq7d::mqtt
