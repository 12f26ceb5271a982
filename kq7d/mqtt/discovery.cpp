#include "discovery.h"

#include <cstdio>
#include <utility>

namespace kq7d::mqtt {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>; // name, JSON value

std::string object(const Fields &fields) {
    std::string out = "{";
    for (const auto &[name, value] : fields)
        out += (out.size() > 1 ? "," : "") + json_string(name) + ":" + value;
    return out + "}";
}

} // namespace

std::vector<Retained> discovery_messages(const std::string &name, const std::vector<Poll> &polls) {
    const std::string base = "kq7/" + name + "/";
    const std::string node = "kq7_" + name; // as it is: see check_discovery_name
    const std::string device = object({{"identifiers", "[" + json_string(node) + "]"},
                                       {"name", json_string("kq7 " + name)},
                                       {"model", json_string("kq7 I/O controller")},
                                       {"sw_version", json_string(KQ7_VERSION)}});

    // What every entity shares: its ids, the board as its device, the bridge's status.
    auto entity = [&](const std::string &object_id, const std::string &label, Fields own) {
        Fields fields = {{"name", json_string(label)},
                         {"unique_id", json_string(node + "_" + object_id)},
                         {"object_id", json_string(node + "_" + object_id)},
                         {"availability_topic", json_string(base + "status")},
                         {"payload_available", json_string("online")},
                         {"payload_not_available", json_string("offline")},
                         {"device", device}};
        fields.insert(fields.end(), own.begin(), own.end());
        return object(fields);
    };
    auto switch_of = [&](const std::string &object_id, const std::string &label,
                         const std::string &topic) {
        return Retained{"homeassistant/switch/" + node + "/" + object_id + "/config",
                        entity(object_id, label,
                               {{"command_topic", json_string(base + topic + "/set")},
                                {"state_topic", json_string(base + topic)},
                                {"payload_on", json_string("ON")},
                                {"payload_off", json_string("OFF")}})};
    };

    std::vector<Retained> messages;
    messages.push_back(switch_of("led", "LED", "led"));
    for (int pin = 0; pin < 8; ++pin)
        messages.push_back(switch_of("pin" + std::to_string(pin), "Pin " + std::to_string(pin),
                                     "pin/" + std::to_string(pin)));
    // A light turned on without a brightness sends ON, turned off OFF; pwm/set takes both.
    messages.push_back(Retained{
        "homeassistant/light/" + node + "/pwm/config",
        entity("pwm", "PWM",
               {{"command_topic", json_string(base + "pwm/set")},
                {"brightness_command_topic", json_string(base + "pwm/set")},
                {"on_command_type", json_string("brightness")},
                {"brightness_scale", "255"},
                {"state_topic", json_string(base + "pwm")},
                {"state_value_template", json_string("{{ 'ON' if value | int > 0 else 'OFF' }}")},
                {"brightness_state_topic", json_string(base + "pwm")},
                {"payload_on", json_string("ON")},
                {"payload_off", json_string("OFF")}})});
    for (const Poll &poll : polls) {
        if (poll.topic.compare(0, 4, "a2d/") != 0)
            continue;
        std::string channel = poll.topic.substr(4);
        messages.push_back(Retained{"homeassistant/sensor/" + node + "/a2d" + channel + "/config",
                                    entity("a2d" + channel, "A/D " + channel,
                                           {{"state_topic", json_string(base + poll.topic)},
                                            {"state_class", json_string("measurement")}})});
    }
    return messages;
}

} // namespace kq7d::mqtt
