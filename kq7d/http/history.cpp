// SPDX-License-Identifier: MIT
#include "history.h"

#include "json.h"

namespace kq7d::http {

bool History::kept(const std::string &name) {
    return name == "pins" || name == "counter" || name.compare(0, 4, "a2d/") == 0;
}

void History::add(const Reading &reading, Clock::time_point now) {
    if (!kept(reading.name))
        return;
    std::deque<Sample> &samples = readings_[reading.name];
    while (!samples.empty() && now - samples.front().at > limits_.span)
        samples.pop_front();
    if (samples.size() >= limits_.samples) {
        // The older half at half its grain: every other sample of it is dropped.
        std::deque<Sample> thinned;
        std::size_t half = samples.size() / 2;
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (i >= half || i % 2 == 0)
                thinned.push_back(samples[i]);
        samples.swap(thinned);
    }
    samples.push_back({now, reading.value});
}

std::string History::json(Clock::time_point now) const {
    std::string out = "{";
    for (const auto &[name, samples] : readings_) {
        out += (out.size() > 1 ? "," : "") + json_string(name) + ":[";
        bool first = true;
        for (const Sample &s : samples) {
            if (now - s.at > limits_.span)
                continue;
            auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.at).count();
            out += std::string(first ? "" : ",") + "[" + std::to_string(ago) + "," +
                   json_number(s.value) + "]";
            first = false;
        }
        out += "]";
    }
    return out + "}";
}

std::size_t History::size(const std::string &name) const {
    auto it = readings_.find(name);
    return it == readings_.end() ? 0 : it->second.size();
}

} // namespace kq7d::http
