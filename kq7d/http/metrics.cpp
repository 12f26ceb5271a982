// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "request_metrics.h"

#include <cstdio>

namespace kq7d::http {

const char metrics_type[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// A label's value: backslash, quote and newline escaped, as the format asks.
std::string label(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return "\"" + out + "\"";
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void family(std::string &out, const char *name, const char *type, const char *help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// What the page shows that is a reading of the board's inputs, not one of its outputs.
bool is_reading(const std::string &name) {
    return name == "pins" || name == "counter" || name.compare(0, 4, "a2d/") == 0;
}

} // namespace

std::string metrics_text(const EventFeed::Snapshot &state, const RequestMetrics &requests) {
    std::string out;
    family(out, "kq7d_board_up", "gauge", "1 while kq7d holds the board, 0 while it is lost.");
    out += std::string("kq7d_board_up ") + (state.up ? "1" : "0") + "\n";

    family(out, "kq7d_reading", "gauge",
           "The latest value of each reading kq7d watches: pins (the pins byte), counter, "
           "a2d/CHANNEL (raw). No sample while it is not known.");
    for (const Reading &r : state.readings)
        if (is_reading(r.name) && r.value)
            out += "kq7d_reading{reading=" + label(r.name) + "} " + std::to_string(*r.value) + "\n";
    family(out, "kq7d_output", "gauge",
           "What kq7d knows of the board's outputs: tris (bit N set: pin N an input), led, pwm "
           "(the main output's duty), pwm/CHANNEL. No sample while it is not known.");
    for (const Reading &r : state.readings)
        if (!is_reading(r.name) && r.value)
            out += "kq7d_output{output=" + label(r.name) + "} " + std::to_string(*r.value) + "\n";

    const FrontEnd all[] = {FrontEnd::socket, FrontEnd::mqtt, FrontEnd::http, FrontEnd::poll};
    family(out, "kq7d_requests_total", "counter",
           "Request lines answered, by the front end that sent them (socket, mqtt, http, and "
           "poll for kq7d's own polls).");
    for (FrontEnd f : all)
        out += std::string("kq7d_requests_total{front_end=\"") + front_end_name(f) + "\"} " +
               std::to_string(requests.counts(f).requests) + "\n";
    family(out, "kq7d_request_errors_total", "counter",
           "Error answers, by front end and by the error's name (ETIMEDOUT, EINVAL, ...).");
    for (const auto &[key, count] : requests.errors())
        out += "kq7d_request_errors_total{front_end=" + label(key.first) +
               ",error=" + label(key.second) + "} " + std::to_string(count) + "\n";
    family(out, "kq7d_request_duration_seconds", "histogram",
           "Time from a request line's submission to its answer: its wait behind others, then "
           "the board's.");
    for (FrontEnd f : all) {
        RequestMetrics::Counts c = requests.counts(f);
        const std::string front = std::string("front_end=\"") + front_end_name(f) + "\"";
        unsigned long long below = 0;
        for (std::size_t i = 0; i < RequestMetrics::bounds.size(); ++i) {
            below += c.buckets[i];
            out += "kq7d_request_duration_seconds_bucket{" + front + ",le=\"" +
                   number(RequestMetrics::bounds[i]) + "\"} " + std::to_string(below) + "\n";
        }
        out += "kq7d_request_duration_seconds_bucket{" + front + ",le=\"+Inf\"} " +
               std::to_string(below + c.above) + "\n";
        out += "kq7d_request_duration_seconds_sum{" + front + "} " + number(c.seconds) + "\n";
        out += "kq7d_request_duration_seconds_count{" + front + "} " + std::to_string(c.requests) +
               "\n";
    }
    return out;
}

} // namespace kq7d::http
