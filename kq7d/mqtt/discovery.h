// SPDX-License-Identifier: MIT
// Home Assistant's MQTT discovery: one retained config message per entity under homeassistant/,
// all of them naming the board as one device. The LED and the output pins are switches, the input
// pins binary sensors, the main PWM output and each PWM channel a light whose brightness is its
// duty, the polled counter and A/D channels sensors.
//
// The keys follow Home Assistant's MQTT documentation as of its 2026 releases: the entity's id
// is default_entity_id (object_id, deprecated in 2025.10 and removed in 2026.4, only on request);
// the counter, which only grows until the board restarts, is total_increasing; the device block
// names the maker, the model, the software and, when kq7d serves its page, the page's address.
#pragma once

#include "a2d_scale.h"
#include "reading.h"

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

// What the configs say beyond the board's topics.
struct DiscoveryExtras {
    bool object_id = false;        // --ha-object-id: for Home Assistant before 2025.10
    std::string configuration_url; // the page's address; "" when kq7d serves none
    std::vector<A2dScale> scales;  // --a2d-scale
};

// The config messages for the board bridged as kq7/NAME/, name being one that
// check_discovery_name takes: its ids are made of it as it is. Each pin is announced as what its
// direction makes it, and its config as the other component is emptied (an empty retained
// config is how Home Assistant removes an entity): a pin that was an output in an earlier run
// leaves no switch behind.
std::vector<Retained> discovery_messages(const std::string &name,
                                         const std::vector<kq7wire::Reading> &polls,
                                         const PinInputs &inputs,
                                         const DiscoveryExtras &extras = {});

// Pin N's two messages of discovery_messages: its config as input or output, and the other
// component's emptied. What is published again when the pin's direction changes.
std::vector<Retained> pin_messages(const std::string &name, int pin, bool input,
                                   const DiscoveryExtras &extras = {});

// The topics under which discovery_messages may announce the board's entities (wildcards):
// where an earlier run's configs are looked for.
std::string discovery_pattern(const std::string &name);

// text as a JSON string, quotes included.
std::string json_string(const std::string &text);

} // namespace kq7d::mqtt
