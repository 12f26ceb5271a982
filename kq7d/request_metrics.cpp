// SPDX-License-Identifier: MIT
#include "request_metrics.h"

#include "daemon_protocol.h"

#include <memory>

namespace kq7d {

const char *front_end_name(FrontEnd front_end) {
    switch (front_end) {
    case FrontEnd::socket:
        return "socket";
    case FrontEnd::mqtt:
        return "mqtt";
    case FrontEnd::http:
        return "http";
    case FrontEnd::poll:
        return "poll";
    }
    return "";
}

RequestMetrics &RequestMetrics::process() {
    static RequestMetrics metrics;
    return metrics;
}

BoardWorker::Done RequestMetrics::timed(FrontEnd front_end, BoardWorker::Done done) {
    auto since = std::chrono::steady_clock::now();
    return [this, front_end, since, done = std::move(done)](const std::string &answer) {
        record(front_end, answer, std::chrono::steady_clock::now() - since);
        done(answer);
    };
}

void RequestMetrics::record(FrontEnd front_end, const std::string &answer,
                            std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    kq7wire::Answer parsed = kq7wire::parse_answer(answer);
    std::lock_guard<std::mutex> lock(mutex_);
    Counts &c = counts_[static_cast<std::size_t>(front_end)];
    ++c.requests;
    c.seconds += seconds;
    std::size_t i = 0;
    while (i < bounds.size() && seconds > bounds[i])
        ++i;
    if (i < bounds.size())
        ++c.buckets[i];
    else
        ++c.above;
    if (parsed.kind == kq7wire::Answer::Kind::error)
        ++errors_[{front_end_name(front_end), kq7wire::error_name(parsed.error)}];
}

RequestMetrics::Counts RequestMetrics::counts(FrontEnd front_end) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[static_cast<std::size_t>(front_end)];
}

std::map<std::pair<std::string, std::string>, unsigned long long> RequestMetrics::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

} // namespace kq7d
