// SPDX-License-Identifier: MIT
// What an earlier run of the bridge left retained on the broker: states, readings and discovery
// configs. On each connection the bridge subscribes to where it publishes retained messages,
// takes note of what the broker holds there, and clears what it no longer publishes (a reading
// no longer polled, an entity no longer announced), so that nothing stale is shown as live.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace kq7d::mqtt {

// The subscriptions (absolute; some with wildcards) that find what the bridge of kq7/NAME/ may
// have left retained. None of them takes a request topic: a request is never taken twice.
std::vector<std::string> sweep_topics(const std::string &name);

// topic (absolute) is one that sweep_topics finds.
bool is_swept_topic(const std::string &name, const std::string &topic);

// Where the bridge hears what others publish on its own retained topics once the sweep is over
// (absolute): the sweep's subscriptions but the discovery configs', and the status.
std::vector<std::string> kept_topics(const std::string &name);

// The state topics (relative to kq7/NAME/) that the bridge always publishes: the LED, each pin,
// the main PWM output and each channel.
const std::vector<std::string> &state_topics();

// Of the topics found retained, those not kept, in order.
std::vector<std::string> stale_topics(const std::set<std::string> &found,
                                      const std::set<std::string> &kept);

} // namespace kq7d::mqtt
