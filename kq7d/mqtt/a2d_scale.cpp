// SPDX-License-Identifier: MIT
#include "a2d_scale.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kq7d::mqtt {

namespace {

// A number at the start of text from position at: at is moved past it. Only a plain decimal
// number (sign, digits, point) is taken, so that a unit such as "e" is not read as an exponent.
bool number_at(const std::string &text, std::size_t &at, double &out) {
    std::size_t end = at;
    if (end < text.size() && (text[end] == '-' || text[end] == '+'))
        ++end;
    std::size_t digits = 0;
    bool point = false;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') ||
                                 (text[end] == '.' && !point && text.compare(end, 2, "..") != 0))) {
        if (text[end] == '.')
            point = true;
        else
            ++digits;
        ++end;
    }
    if (digits == 0)
        return false;
    errno = 0;
    out = std::strtod(text.substr(at, end - at).c_str(), nullptr);
    if (errno != 0 || !std::isfinite(out))
        return false;
    at = end;
    return true;
}

// LOW..HIGH from at; at is moved past it.
bool range_at(const std::string &text, std::size_t &at, double &low, double &high) {
    if (!number_at(text, at, low) || text.compare(at, 2, "..") != 0)
        return false;
    at += 2;
    return number_at(text, at, high);
}

// A number as a template takes it: as short as it is exact to a double's precision.
std::string shown(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace

std::optional<std::string> parse_a2d_scale(const std::string &text, A2dScale &scale) {
    const std::string form = " (CHANNEL=RAWLOW..RAWHIGH:LOW..HIGH[UNIT], as 3=0..1023:0..3.3V)";
    std::size_t equals = text.find('=');
    if (equals != 1 || text[0] < '0' || text[0] > '7')
        return "'" + text + "' does not begin with an A/D channel 0..7 and '='" + form;
    scale.channel = text[0] - '0';
    std::size_t at = equals + 1;
    if (!range_at(text, at, scale.raw_low, scale.raw_high) || text.compare(at, 1, ":") != 0)
        return "'" + text + "' has no raw range RAWLOW..RAWHIGH followed by ':'" + form;
    ++at;
    if (!range_at(text, at, scale.low, scale.high))
        return "'" + text + "' has no range LOW..HIGH after the ':'" + form;
    scale.unit = text.substr(at);
    if (scale.raw_low == scale.raw_high)
        return "'" + text + "': the raw range's ends are the same reading";
    if (scale.raw_low < 0 || scale.raw_high < 0 || scale.raw_low > 65535 || scale.raw_high > 65535)
        return "'" + text + "': a raw reading is 0..65535";
    for (unsigned char c : scale.unit)
        if (c < 0x20 || c == '"' || c == '\\' || c == '{' || c == '}')
            return "'" + text + "': the unit may hold no control character, quote or brace";
    return std::nullopt;
}

std::string device_class_of(const std::string &unit) {
    // Home Assistant's sensor device classes and the units each accepts (its sensor
    // integration's documentation): a class given with a unit it does not accept is refused.
    static const struct {
        const char *unit;
        const char *device_class;
    } known[] = {
        {"V", "voltage"},     {"mV", "voltage"},     {"µV", "voltage"},     {"kV", "voltage"},
        {"A", "current"},     {"mA", "current"},     {"°C", "temperature"}, {"°F", "temperature"},
        {"K", "temperature"}, {"W", "power"},        {"kW", "power"},       {"Hz", "frequency"},
        {"kHz", "frequency"}, {"lx", "illuminance"}, {"hPa", "pressure"},   {"kPa", "pressure"},
        {"bar", "pressure"},  {"Pa", "pressure"},
    };
    for (const auto &k : known)
        if (unit == k.unit)
            return k.device_class;
    return "";
}

std::string value_template(const A2dScale &s) {
    const double slope = (s.high - s.low) / (s.raw_high - s.raw_low);
    return "{{ 'None' if value == 'None' else ((value | float(0) - " + shown(s.raw_low) + ") * " +
           shown(slope) + " + " + shown(s.low) + ") | round(4) }}";
}

const A2dScale *scale_of(const std::vector<A2dScale> &scales, int channel) {
    for (const A2dScale &s : scales)
        if (s.channel == channel)
            return &s;
    return nullptr;
}

} // namespace kq7d::mqtt
