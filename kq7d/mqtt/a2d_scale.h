// SPDX-License-Identifier: MIT
// --a2d-scale: an A/D channel's raw reading shown to Home Assistant as a quantity with a unit,
// by a straight line through two points (0..1023 read as 0..3.3 V). The state topic keeps the
// raw reading, as every other consumer reads it; only the channel's discovery config says how
// to turn it into the quantity (its value_template), in what unit, and of what device class.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq7d::mqtt {

struct A2dScale {
    int channel = 0;
    double raw_low = 0, raw_high = 0; // two raw readings...
    double low = 0, high = 0;         // ...and the quantities they stand for
    std::string unit;                 // "" for none
};

// Reads CHANNEL=RAWLOW..RAWHIGH:LOW..HIGH[UNIT] (3=0..1023:0..3.3V, 0=0..65535:0..100%), or
// says what is wrong with it.
std::optional<std::string> parse_a2d_scale(const std::string &text, A2dScale &scale);

// Home Assistant's sensor device class for a unit it knows one for ("voltage" for V and mV),
// or "" (a percentage, or a unit of the user's own, is a sensor without a class).
std::string device_class_of(const std::string &unit);

// The value_template turning the raw reading into the quantity; an unknown reading (None) stays
// unknown.
std::string value_template(const A2dScale &scale);

// The scale given for channel, or nullptr.
const A2dScale *scale_of(const std::vector<A2dScale> &scales, int channel);

} // namespace kq7d::mqtt
