// SPDX-License-Identifier: MIT
// When a request's caller through the broker stops waiting, by kq7d's steady clock: from the
// two user properties the library sends beside the message expiry (kq7wire::timeout_property,
// kq7wire::sent_property), so that time the request lost between its sender and kq7d (in a
// broker, or in kq7d's own socket while it was stopped) counts too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kq7d::mqtt {

struct CallerTime {
    // What the request's properties say, if they said it well: the milliseconds its caller
    // still waited when it published (1..kq7wire::max_deadline_ms), and the sender's wall
    // clock then (ms since the epoch).
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::int64_t> sent_ms;
    // The message expiry counted from reception, if the message had one.
    std::optional<std::chrono::steady_clock::time_point> expires;
    // When kq7d read it, by its steady clock and by its wall clock (ms since the epoch).
    std::chrono::steady_clock::time_point received;
    std::int64_t received_wall_ms = 0;
};

// A sent time this far ahead of kq7d's clock is taken for a transit of 0: two clocks kept by
// NTP differ by a few ms, and a request cannot arrive before it was sent.
constexpr std::chrono::milliseconds clock_tolerance{50};

// A transit longer than the timeout by more than this is taken for clocks that disagree (a Pi
// with no clock of its own, not yet set by NTP, is off by hours or years), not for a request
// held back that long: without it, such a kq7d would refuse every request through the broker.
constexpr std::chrono::seconds implausible_transit{60};

// The caller's deadline: reception + timeout - transit, transit being kq7d's wall clock at
// reception less the sent time (one slightly negative, within clock_tolerance, counts as 0).
// A transit longer than the timeout (by less than implausible_transit) means the caller has given
// up already: the deadline is in the past, and the request is answered ETIMEDOUT without
// reaching the board. A sent time further ahead, one further behind than that, or no sent time,
// cannot be trusted (the clocks disagree): the timeout is then counted from reception. The message
// expiry bounds it in every case; nothing at all when the request says neither.
std::optional<std::chrono::steady_clock::time_point> caller_deadline(const CallerTime &time);

// A property's value as a count of milliseconds: decimal digits alone, else nothing.
std::optional<std::int64_t> milliseconds_of(const std::string &value);

} // namespace kq7d::mqtt
