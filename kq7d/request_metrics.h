// SPDX-License-Identifier: MIT
// What kq7d's front ends asked of the board, counted for GET /metrics (http/metrics.h): the
// requests each front end submitted, the error answers each got by their error's name, and how
// long each waited for its answer (queued behind others, then on the line), as a histogram. One
// set a process, as kq7d has one board: each front end wraps the done of what it submits in
// timed(), the one line each needs.
#pragma once

#include "board_worker.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kq7d {

enum class FrontEnd { socket, mqtt, http, poll }; // poll: the watches' and the bridge's polls
constexpr std::size_t front_ends = 4;
const char *front_end_name(FrontEnd front_end);

class RequestMetrics {
  public:
    // The histogram's upper bounds, in seconds: a request on an idle board takes a few
    // milliseconds, a query that times out 2 s (--timeout), one behind a queue longer.
    static constexpr std::array<double, 12> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   10};
    struct Counts {
        unsigned long long requests = 0;
        std::array<unsigned long long, bounds.size()> buckets{}; // each bound's own, not summed
        unsigned long long above = 0;                            // above the last bound
        double seconds = 0;
    };

    // kq7d's.
    static RequestMetrics &process();

    // done, counting its answer for front_end when it comes.
    BoardWorker::Done timed(FrontEnd front_end, BoardWorker::Done done);
    void record(FrontEnd front_end, const std::string &answer, std::chrono::nanoseconds took);

    Counts counts(FrontEnd front_end) const;
    // (front end, error name) -> error answers.
    std::map<std::pair<std::string, std::string>, unsigned long long> errors() const;

  private:
    mutable std::mutex mutex_;
    std::array<Counts, front_ends> counts_{};
    // By the names of the wire protocol's errno table (a name it does not know is EIO), so
    // that the labels are a bounded set.
    std::map<std::pair<std::string, std::string>, unsigned long long> errors_;
};

} // namespace kq7d
