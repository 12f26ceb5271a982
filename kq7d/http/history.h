// SPDX-License-Identifier: MIT
// The recent past of each reading the page plots (the A/D channels, the pins byte, the
// counter), kept by the server so that a page that connects (a reload, a second browser) is
// sent the last minutes at once rather than starting an empty plot. Bounded twice over: no
// sample older than the longest span the page offers, and at most a number of samples a
// reading, the older half thinned to every other sample when that is reached, so that a fast
// poll keeps the whole span at a coarser grain rather than losing its start.
#pragma once

#include "state_source.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace kq7d::http {

struct HistoryLimits {
    std::chrono::milliseconds span{15 * 60 * 1000}; // the page's longest span
    std::size_t samples = 1500;                     // a reading's, at most
};

class History {
  public:
    using Clock = std::chrono::steady_clock;

    explicit History(HistoryLimits limits = {}) : limits_(limits) {}

    // Whether the page plots the reading, and so the history keeps it.
    static bool kept(const std::string &name);

    // A sample of a reading (none: not known), taken at now.
    void add(const Reading &reading, Clock::time_point now);
    // {"a2d/3":[[AGO,VALUE],...],...}: each reading's samples, oldest first, AGO the
    // milliseconds before now it was taken, VALUE null while it was not known. Not locked: the
    // feed calls it under its own lock, as it calls add.
    std::string json(Clock::time_point now) const;
    std::size_t size(const std::string &name) const;

  private:
    struct Sample {
        Clock::time_point at;
        std::optional<long> value;
    };
    const HistoryLimits limits_;
    std::map<std::string, std::deque<Sample>> readings_;
};

} // namespace kq7d::http
