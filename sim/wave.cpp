// SPDX-License-Identifier: MIT
#include "wave.h"

#include "option_value.h"

#include <cmath>
#include <vector>

namespace kq7sim {

namespace {

// A sine steps this many times a period, but no more often than every millisecond: smooth
// enough for a plot, few enough lines in the waveform.
constexpr std::int64_t sine_steps = 100;
constexpr std::int64_t min_sine_step_us = 1000;

std::int64_t step_of(const Wave &w) {
    if (w.shape == Wave::Shape::Square)
        return w.period_us / 2;
    return std::max(w.period_us / sine_steps, min_sine_step_us);
}

// us as a whole number of steps since the start, rounded down (before the start too).
std::int64_t steps_to(const Wave &w, std::int64_t us) {
    std::int64_t step = step_of(w), d = us - w.start_us;
    return d >= 0 ? d / step : -((-d + step - 1) / step);
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

} // namespace

int Wave::at(std::int64_t us) const {
    if (shape == Shape::Fixed)
        return low;
    std::int64_t n = steps_to(*this, us);
    if (shape == Shape::Square)
        return (n % 2 == 0) ? high : low;
    std::int64_t in_period = (n * step_of(*this)) % period_us;
    if (in_period < 0)
        in_period += period_us;
    double phase = 2 * M_PI * static_cast<double>(in_period) / static_cast<double>(period_us);
    return static_cast<int>(std::lround(low + (high - low) * (1 + std::sin(phase)) / 2));
}

std::int64_t Wave::next_step(std::int64_t us) const {
    if (shape == Shape::Fixed)
        return never;
    return start_us + (steps_to(*this, us) + 1) * step_of(*this);
}

std::string Wave::text() const {
    if (shape == Shape::Fixed)
        return std::to_string(low);
    return std::string(shape == Shape::Square ? "square:" : "sine:") +
           std::to_string(period_us / 1000) + ":" + std::to_string(low) + ":" +
           std::to_string(high);
}

std::optional<std::string> parse_wave(const std::string &text, int top, bool sine, Wave &wave) {
    using kq7util::number_in;
    std::vector<std::string> parts = split(text, ':');
    Wave w;
    long v = 0;
    if (parts.size() == 1) {
        if (auto e = number_in(text, 0, top, v))
            return e;
        w.low = static_cast<int>(v);
        wave = w;
        return std::nullopt;
    }
    const std::string forms =
        sine ? "square:PERIOD[:LOW:HIGH] or sine:PERIOD[:MIN:MAX]" : "square:PERIOD[:LOW:HIGH]";
    if (parts[0] == "square")
        w.shape = Wave::Shape::Square;
    else if (parts[0] == "sine" && sine)
        w.shape = Wave::Shape::Sine;
    else
        return "'" + text + "' is neither a value nor " + forms;
    if (parts.size() != 2 && parts.size() != 4)
        return "'" + text + "' is not " + forms;
    if (auto e = number_in(parts[1], min_period_ms, max_period_ms, v))
        return "period " + *e;
    w.period_us = v * 1000;
    w.low = 0;
    w.high = top;
    if (parts.size() == 4) {
        long lo = 0, hi = 0;
        if (auto e = number_in(parts[2], 0, top, lo))
            return e;
        if (auto e = number_in(parts[3], 0, top, hi))
            return e;
        w.low = static_cast<int>(lo);
        w.high = static_cast<int>(hi);
    }
    wave = w;
    return std::nullopt;
}

std::optional<std::string> parse_pin_wave(const std::string &text, std::optional<Wave> &wave) {
    if (text == "z") {
        wave.reset();
        return std::nullopt;
    }
    Wave w;
    if (auto e = parse_wave(text, 1, false, w))
        return text.find(':') == std::string::npos
                   ? "'" + text + "' is not 0, 1, z or square:PERIOD"
                   : *e;
    wave = w;
    return std::nullopt;
}

} // namespace kq7sim
