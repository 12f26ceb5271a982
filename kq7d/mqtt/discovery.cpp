// SPDX-License-Identifier: MIT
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

std::string discovery_pattern(const std::string &name) {
    return "homeassistant/+/kq7_" + name + "/+/config";
}

std::vector<Retained> discovery_messages(const std::string &name, const std::vector<Poll> &polls,
                                         const PinInputs &inputs) {
    const std::string base = "kq7/" + name + "/";
    const std::string node = "kq7_" + name; // as it is: see check_discovery_name
    const std::string device = object({{"identifiers", "[" + json_string(node) + "]"},
                                       {"name", json_string("kq7 " + name)},
                                       {"model", json_string("kq7 I/O controller")},
                                       {"sw_version", json_string(KQ7_VERSION)}});
    // What published the configs: kq7d's bridge.
    const std::string origin =
        object({{"name", json_string("kq7d")}, {"sw_version", json_string(KQ7_VERSION)}});

    // What every entity shares: its ids, the board as its device, the bridge's status. The
    // entity's id is default_entity_id (domain included); object_id (the part after the
    // domain) is kept for the Home Assistant releases from before it.
    auto config = [&](const std::string &component, const std::string &id, const std::string &label,
                      Fields own) {
        Fields fields = {{"name", json_string(label)},
                         {"unique_id", json_string(node + "_" + id)},
                         {"default_entity_id", json_string(component + "." + node + "_" + id)},
                         {"object_id", json_string(node + "_" + id)},
                         {"availability_topic", json_string(base + "status")},
                         {"payload_available", json_string("online")},
                         {"payload_not_available", json_string("offline")},
                         {"device", device},
                         {"origin", origin}};
        fields.insert(fields.end(), own.begin(), own.end());
        return Retained{"homeassistant/" + component + "/" + node + "/" + id + "/config",
                        object(fields)};
    };
    auto removed = [&](const std::string &component, const std::string &id) {
        return Retained{"homeassistant/" + component + "/" + node + "/" + id + "/config", ""};
    };
    auto switch_of = [&](const std::string &id, const std::string &label,
                         const std::string &topic) {
        return config("switch", id, label,
                      {{"command_topic", json_string(base + topic + "/set")},
                       {"state_topic", json_string(base + topic)},
                       {"payload_on", json_string("ON")},
                       {"payload_off", json_string("OFF")}});
    };
    // A light's state topic holds the duty the board has (or None, unknown): on when it is
    // above 0. Its brightness is that duty, 1..255 as Home Assistant's, sent to the set topic,
    // which also takes ON (255) and OFF (0): a light turned on without a brightness sends only
    // the brightness (on_command_type), so the duty is never set twice.
    auto light_of = [&](const std::string &id, const std::string &label, const std::string &topic) {
        return config(
            "light", id, label,
            {{"command_topic", json_string(base + topic + "/set")},
             {"brightness_command_topic", json_string(base + topic + "/set")},
             {"on_command_type", json_string("brightness")},
             {"brightness_scale", "255"},
             {"state_topic", json_string(base + topic)},
             {"state_value_template",
              json_string("{{ 'None' if value == 'None' else ('ON' if value | int(0) > 0 else "
                          "'OFF') }}")},
             {"brightness_state_topic", json_string(base + topic)},
             // An unknown duty leaves the brightness as it was shown (an empty value is
             // ignored), the state shown as unknown.
             {"brightness_value_template", json_string("{{ '' if value == 'None' else value }}")},
             {"payload_on", json_string("ON")},
             {"payload_off", json_string("OFF")}});
    };
    auto sensor_of = [&](const std::string &id, const std::string &label,
                         const std::string &topic) {
        return config("sensor", id, label,
                      {{"state_topic", json_string(base + topic)},
                       {"state_class", json_string("measurement")}});
    };

    std::vector<Retained> messages;
    messages.push_back(switch_of("led", "LED", "led"));
    for (int pin = 0; pin < 8; ++pin) {
        const std::string id = "pin" + std::to_string(pin);
        const std::string label = "Pin " + std::to_string(pin);
        const std::string topic = "pin/" + std::to_string(pin);
        if (inputs[static_cast<std::size_t>(pin)]) {
            messages.push_back(config("binary_sensor", id, label,
                                      {{"state_topic", json_string(base + topic)},
                                       {"payload_on", json_string("ON")},
                                       {"payload_off", json_string("OFF")}}));
            messages.push_back(removed("switch", id));
        } else {
            messages.push_back(switch_of(id, label, topic));
            messages.push_back(removed("binary_sensor", id));
        }
    }
    messages.push_back(light_of("pwm", "PWM", "pwm"));
    for (int channel = 0; channel < 8; ++channel)
        messages.push_back(light_of("pwm" + std::to_string(channel),
                                    "PWM " + std::to_string(channel),
                                    "pwm/" + std::to_string(channel)));
    for (const Poll &poll : polls) {
        if (poll.topic == "counter")
            messages.push_back(sensor_of("counter", "Counter", "counter"));
        else if (poll.topic.compare(0, 4, "a2d/") == 0)
            messages.push_back(
                sensor_of("a2d" + poll.topic.substr(4), "A/D " + poll.topic.substr(4), poll.topic));
    }
    return messages;
}

} // namespace kq7d::mqtt
