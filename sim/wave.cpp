// SPDX-License-Identifier: MIT
#include "wave.h"

#include "number.h"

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

bool number_in(const std::string &text, long lo, long hi, const char *what, long &out,
               std::string &error) {
    auto v = kq7util::parse_number(text);
    if (!v || *v < lo || *v > hi) {
        error = std::string(what) + "'" + text + "' is not a number in " + std::to_string(lo) +
                ".." + std::to_string(hi);
        return false;
    }
    out = *v;
    return true;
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

std::optional<Wave> parse_wave(const std::string &text, int top, bool sine, std::string &error) {
    std::vector<std::string> parts = split(text, ':');
    Wave w;
    long v = 0;
    if (parts.size() == 1) {
        if (!number_in(text, 0, top, "", v, error))
            return std::nullopt;
        w.low = static_cast<int>(v);
        return w;
    }
    const std::string forms =
        sine ? "square:PERIOD[:LOW:HIGH] or sine:PERIOD[:MIN:MAX]" : "square:PERIOD[:LOW:HIGH]";
    if (parts[0] == "square")
        w.shape = Wave::Shape::Square;
    else if (parts[0] == "sine" && sine)
        w.shape = Wave::Shape::Sine;
    else {
        error = "'" + text + "' is neither a value nor " + forms;
        return std::nullopt;
    }
    if (parts.size() != 2 && parts.size() != 4) {
        error = "'" + text + "' is not " + forms;
        return std::nullopt;
    }
    if (!number_in(parts[1], min_period_ms, max_period_ms, "period ", v, error))
        return std::nullopt;
    w.period_us = v * 1000;
    w.low = 0;
    w.high = top;
    if (parts.size() == 4) {
        long lo = 0, hi = 0;
        if (!number_in(parts[2], 0, top, "", lo, error) ||
            !number_in(parts[3], 0, top, "", hi, error))
            return std::nullopt;
        w.low = static_cast<int>(lo);
        w.high = static_cast<int>(hi);
    }
    return w;
}

bool parse_pin_wave(const std::string &text, std::optional<Wave> &wave, std::string &error) {
    if (text == "z") {
        wave.reset();
        return true;
    }
    wave = parse_wave(text, 1, false, error);
    if (!wave && text.find(':') == std::string::npos)
        error = "'" + text + "' is not 0, 1, z or square:PERIOD";
    return wave.has_value();
}

} // namespace kq7sim
