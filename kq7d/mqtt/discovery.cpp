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

namespace {

// The configs of one board: what every entity shares made once.
class Announcer {
  public:
    Announcer(const std::string &name, const DiscoveryExtras &extras)
        : extras_(extras), base_("kq7/" + name + "/"), node_("kq7_" + name) {
        // https://www.home-assistant.io/integrations/sensor.mqtt/ (device): identifiers,
        // name, manufacturer, model, sw_version, configuration_url (an HTTP or HTTPS link).
        Fields device = {{"identifiers", "[" + json_string(node_) + "]"},
                         {"name", json_string("kq7 " + name)},
                         {"manufacturer", json_string("kq7 project")},
                         {"model", json_string("kq7 I/O controller")},
                         {"sw_version", json_string(KQ7_VERSION)}};
        if (!extras.configuration_url.empty())
            device.push_back({"configuration_url", json_string(extras.configuration_url)});
        device_ = object(device);
    }

    Retained config(const std::string &component, const std::string &id, const std::string &label,
                    Fields own) const {
        // What published the configs: kq7d's bridge.
        static const std::string origin =
            object({{"name", json_string("kq7d")}, {"sw_version", json_string(KQ7_VERSION)}});
        // What every entity shares: its ids, the board as its device, the bridge's status. The
        // entity's id is default_entity_id (domain included); object_id (the part after the
        // domain) only for the Home Assistant releases from before it, which ignore the other.
        Fields fields = {{"name", json_string(label)},
                         {"unique_id", json_string(node_ + "_" + id)},
                         {"default_entity_id", json_string(component + "." + node_ + "_" + id)}};
        if (extras_.object_id)
            fields.push_back({"object_id", json_string(node_ + "_" + id)});
        fields.insert(fields.end(), {{"availability_topic", json_string(base_ + "status")},
                                     {"payload_available", json_string("online")},
                                     {"payload_not_available", json_string("offline")},
                                     {"device", device_},
                                     {"origin", origin}});
        fields.insert(fields.end(), own.begin(), own.end());
        return Retained{topic(component, id), object(fields)};
    }

    Retained removed(const std::string &component, const std::string &id) const {
        return Retained{topic(component, id), ""};
    }

    Retained switch_of(const std::string &id, const std::string &label,
                       const std::string &state) const {
        return config("switch", id, label,
                      {{"command_topic", json_string(base_ + state + "/set")},
                       {"state_topic", json_string(base_ + state)},
                       {"payload_on", json_string("ON")},
                       {"payload_off", json_string("OFF")}});
    }

    // A light's state topic holds the duty the board has (or None, unknown): on when it is
    // above 0. Its brightness is that duty, 1..255 as Home Assistant's, sent to the set topic,
    // which also takes ON (255) and OFF (0): a light turned on without a brightness sends only
    // the brightness (on_command_type), so the duty is never set twice.
    Retained light_of(const std::string &id, const std::string &label,
                      const std::string &state) const {
        return config(
            "light", id, label,
            {{"command_topic", json_string(base_ + state + "/set")},
             {"brightness_command_topic", json_string(base_ + state + "/set")},
             {"on_command_type", json_string("brightness")},
             {"brightness_scale", "255"},
             {"state_topic", json_string(base_ + state)},
             {"state_value_template",
              json_string("{{ 'None' if value == 'None' else ('ON' if value | int(0) > 0 else "
                          "'OFF') }}")},
             {"brightness_state_topic", json_string(base_ + state)},
             // An unknown duty leaves the brightness as it was shown (an empty value is
             // ignored), the state shown as unknown.
             {"brightness_value_template", json_string("{{ '' if value == 'None' else value }}")},
             {"payload_on", json_string("ON")},
             {"payload_off", json_string("OFF")}});
    }

    // The counter counts up from the board's start: a total that only grows, a drop being a new
    // count (Home Assistant's total_increasing).
    Retained counter() const {
        return config("sensor", "counter", "Counter",
                      {{"state_topic", json_string(base_ + "counter")},
                       {"state_class", json_string("total_increasing")}});
    }

    // An A/D channel: its raw reading, or the quantity --a2d-scale makes of it.
    Retained a2d(int channel) const {
        const std::string n = std::to_string(channel);
        Fields own = {{"state_topic", json_string(base_ + "a2d/" + n)},
                      {"state_class", json_string("measurement")}};
        if (const A2dScale *scale = scale_of(extras_.scales, channel)) {
            own.push_back({"value_template", json_string(value_template(*scale))});
            if (!scale->unit.empty())
                own.push_back({"unit_of_measurement", json_string(scale->unit)});
            std::string device_class = device_class_of(scale->unit);
            if (!device_class.empty())
                own.push_back({"device_class", json_string(device_class)});
        }
        return config("sensor", "a2d" + n, "A/D " + n, own);
    }

    std::vector<Retained> pin(int pin, bool input) const {
        const std::string id = "pin" + std::to_string(pin);
        const std::string label = "Pin " + std::to_string(pin);
        const std::string state = "pin/" + std::to_string(pin);
        if (input)
            return {config("binary_sensor", id, label,
                           {{"state_topic", json_string(base_ + state)},
                            {"payload_on", json_string("ON")},
                            {"payload_off", json_string("OFF")}}),
                    removed("switch", id)};
        return {switch_of(id, label, state), removed("binary_sensor", id)};
    }

  private:
    std::string topic(const std::string &component, const std::string &id) const {
        return "homeassistant/" + component + "/" + node_ + "/" + id + "/config";
    }

    const DiscoveryExtras &extras_;
    const std::string base_;
    const std::string node_; // as it is: see check_discovery_name
    std::string device_;
};

} // namespace

std::vector<Retained> pin_messages(const std::string &name, int pin, bool input,
                                   const DiscoveryExtras &extras) {
    return Announcer(name, extras).pin(pin, input);
}

std::vector<Retained> discovery_messages(const std::string &name,
                                         const std::vector<kq7wire::Reading> &polls,
                                         const PinInputs &inputs, const DiscoveryExtras &extras) {
    Announcer a(name, extras);
    std::vector<Retained> messages;
    messages.push_back(a.switch_of("led", "LED", "led"));
    for (int pin = 0; pin < 8; ++pin)
        for (Retained &m : a.pin(pin, inputs[static_cast<std::size_t>(pin)]))
            messages.push_back(std::move(m));
    messages.push_back(a.light_of("pwm", "PWM", "pwm"));
    for (int channel = 0; channel < 8; ++channel)
        messages.push_back(a.light_of("pwm" + std::to_string(channel),
                                      "PWM " + std::to_string(channel),
                                      "pwm/" + std::to_string(channel)));
    for (const kq7wire::Reading &poll : polls) {
        if (poll.topic == "counter")
            messages.push_back(a.counter());
        else if (poll.topic.compare(0, 4, "a2d/") == 0)
            messages.push_back(a.a2d(std::stoi(poll.topic.substr(4))));
    }
    return messages;
}

} // namespace kq7d::mqtt
