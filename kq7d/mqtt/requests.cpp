// SPDX-License-Identifier: MIT
#include "requests.h"

#include "kq7_operations.h"
#include "number.h"
#include "payload.h"

#include <array>
#include <cstring>

namespace kq7d::mqtt {

namespace {

// The operands checked against the library's table, which gives the message too.
std::optional<std::string> check(const char *operation, std::vector<long> operands) {
    const kq7_operation *op = kq7_find_operation(operation);
    std::array<char, 160> message{};
    if (!op || kq7_check_operands(op, operands.data(), message.data(), message.size()) != 0)
        return std::string(message.data());
    return std::nullopt;
}

std::vector<std::string> split_topic(const std::string &topic) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    for (std::size_t slash; (slash = topic.find('/', start)) != std::string::npos;
         start = slash + 1)
        levels.push_back(topic.substr(start, slash - start));
    levels.push_back(topic.substr(start));
    return levels;
}

// The N of pin/N/set or pwm/N/set: plain digits, its range the table's. Spelt as its state
// topic spells it, without leading zeros: each pin and channel has one topic, and pin/00/set
// would leave a retained pin/00 that no other message ever changes.
std::optional<std::string> topic_index(const std::string &text, const char *what, long &index) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0') ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return "'" + text + "' is not a " + what + " number";
    index = kq7util::parse_number(text).value_or(-1); // digits only by now
    return std::nullopt;
}

std::optional<std::string> parse_duty(const std::string &text, bool on_off, long &duty) {
    bool on = false;
    if (on_off && !parse_switch(text, on) && text != "0" && text != "1") {
        duty = on ? 255 : 0; // Home Assistant's light turned on or off without a brightness
        return std::nullopt;
    }
    return parse_value(text, duty);
}

} // namespace

const std::vector<std::string> &request_topics() {
    static const std::vector<std::string> topics = {"command", "pin/+/set", "led/set", "pwm/set",
                                                    "pwm/+/set"};
    return topics;
}

const char *switch_state(bool on) { return on ? "ON" : "OFF"; }

std::optional<std::string> parse_request(const std::string &topic, const std::string &payload,
                                         Request &request) {
    std::vector<std::string> levels = split_topic(topic);
    std::string text;
    if (topic == "command") {
        if (auto e = payload_text(payload, command_limit, text))
            return e;
        request = Request{Kind::Command, text, -1, false, "", ""};
        return std::nullopt;
    }
    if (auto e = payload_text(payload, value_limit, text))
        return e;

    if (topic == "led/set") {
        bool on = false;
        if (auto e = parse_switch(text, on))
            return e;
        request =
            Request{Kind::Led, "setled " + std::to_string(on), -1, on, "led", switch_state(on)};
        return std::nullopt;
    }
    if (levels.size() == 3 && levels[0] == "pin" && levels[2] == "set") {
        long pin = 0;
        bool on = false;
        if (auto e = topic_index(levels[1], "pin", pin))
            return e;
        if (auto e = check("high", {pin}))
            return e;
        if (auto e = parse_switch(text, on))
            return e;
        request =
            Request{Kind::Pin, "", static_cast<int>(pin), on, "pin/" + levels[1], switch_state(on)};
        return std::nullopt;
    }
    if (topic == "pwm/set" || (levels.size() == 3 && levels[0] == "pwm" && levels[2] == "set")) {
        bool main = levels.size() == 2;
        long channel = -1, duty = 0;
        if (!main) {
            if (auto e = topic_index(levels[1], "channel", channel))
                return e;
        }
        if (auto e = parse_duty(text, main, duty))
            return e;
        if (auto e = check("pwm", {channel, duty, 0}))
            return e;
        // The main output's command carries no bit 0 of the duty: what the board gets is even.
        // A duty of 1 (a light's least brightness) would so turn it off: it drives 2, the least
        // the output has above 0, so that a light set on stays on.
        if (main && duty == 1)
            duty = 2;
        long applied = main ? (duty & ~1L) : duty;
        request = Request{main ? Kind::Pwm : Kind::PwmChannel,
                          "pwm " + std::to_string(channel) + " " + std::to_string(duty) + " 0",
                          -1,
                          false,
                          main ? "pwm" : "pwm/" + levels[1],
                          std::to_string(applied)};
        return std::nullopt;
    }
    return "not a topic the bridge takes requests on";
}

std::optional<std::string> check_response_topic(const std::string &topic) {
    for (const char *prefix : {"kq7/", "homeassistant/"})
        if (topic.compare(0, std::strlen(prefix), prefix) == 0)
            return std::string("answers go to no topic under ") + prefix;
    return std::nullopt;
}

std::string pin_line(int pin, bool on, int tris) {
    std::string drive = std::string(on ? "high " : "low ") + std::to_string(pin);
    int bit = 1 << pin;
    if (!(tris & bit))
        return drive;
    return "settris " + std::to_string(tris & ~bit & 0xFF) + " " + drive;
}

} // namespace kq7d::mqtt
