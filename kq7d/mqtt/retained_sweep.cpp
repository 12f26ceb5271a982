// SPDX-License-Identifier: MIT
#include "retained_sweep.h"

#include "discovery.h"

namespace kq7d::mqtt {

namespace {

// Each pin and channel by its number, not pin/+ or pwm/+: pwm/+ would take pwm/set, a request.
std::vector<std::string> numbered(const std::string &prefix) {
    std::vector<std::string> topics;
    for (int n = 0; n < 8; ++n)
        topics.push_back(prefix + std::to_string(n));
    return topics;
}

// MQTT's + in the last level but one, as in homeassistant/+/NODE/+/config: one level each.
bool matches(const std::string &pattern, const std::string &topic) {
    std::size_t p = 0, t = 0;
    while (p < pattern.size() && t <= topic.size()) {
        if (pattern[p] == '+') {
            std::size_t end = topic.find('/', t);
            t = end == std::string::npos ? topic.size() : end;
            ++p;
            continue;
        }
        if (t == topic.size() || pattern[p] != topic[t])
            return false;
        ++p;
        ++t;
    }
    return p == pattern.size() && t == topic.size();
}

} // namespace

const std::vector<std::string> &state_topics() {
    static const std::vector<std::string> topics = [] {
        std::vector<std::string> all = {"led", "pwm"};
        for (const char *prefix : {"pin/", "pwm/"})
            for (const std::string &topic : numbered(prefix))
                all.push_back(topic);
        return all;
    }();
    return topics;
}

std::vector<std::string> sweep_topics(const std::string &name) {
    const std::string base = "kq7/" + name + "/";
    std::vector<std::string> topics;
    for (const std::string &topic : state_topics())
        topics.push_back(base + topic);
    for (const char *reading : {"pins", "counter", "a2d/+"})
        topics.push_back(base + reading);
    topics.push_back(discovery_pattern(name));
    return topics;
}

std::vector<std::string> kept_topics(const std::string &name) {
    std::vector<std::string> topics = sweep_topics(name);
    topics.pop_back(); // the discovery configs
    topics.push_back("kq7/" + name + "/status");
    return topics;
}

bool is_swept_topic(const std::string &name, const std::string &topic) {
    for (const std::string &pattern : sweep_topics(name))
        if (matches(pattern, topic))
            return true;
    return false;
}

std::vector<std::string> stale_topics(const std::set<std::string> &found,
                                      const std::set<std::string> &kept) {
    std::vector<std::string> stale;
    for (const std::string &topic : found)
        if (!kept.count(topic))
            stale.push_back(topic);
    return stale;
}

} // namespace kq7d::mqtt
