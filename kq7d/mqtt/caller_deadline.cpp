// SPDX-License-Identifier: MIT
#include "caller_deadline.h"

#include "daemon_protocol.h"

#include <algorithm>

namespace kq7d::mqtt {

std::optional<std::chrono::steady_clock::time_point> caller_deadline(const CallerTime &time) {
    std::optional<std::chrono::steady_clock::time_point> deadline = time.expires;
    if (!time.timeout_ms || *time.timeout_ms < 1 || *time.timeout_ms > kq7wire::max_deadline_ms)
        return deadline;
    std::chrono::milliseconds left{*time.timeout_ms};
    if (time.sent_ms) {
        std::chrono::milliseconds transit{time.received_wall_ms - *time.sent_ms};
        if (transit < std::chrono::milliseconds(0) && transit >= -clock_tolerance)
            transit = std::chrono::milliseconds(0);
        // A sent time further ahead than the tolerance: the sender's clock is ahead of kq7d's,
        // and says nothing of the transit. Counted from reception.
        // So far behind: the sender's clock is behind kq7d's, and says nothing of the transit
        // either.
        if (transit >= std::chrono::milliseconds(0) && transit <= left + implausible_transit)
            left -= transit; // past the timeout: given up already, a deadline in the past
    }
    auto bound = time.received + left;
    return deadline ? std::min(*deadline, bound) : bound;
}

std::optional<std::int64_t> milliseconds_of(const std::string &value) {
    if (value.empty() || value.size() > 18)
        return std::nullopt;
    std::int64_t ms = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return ms;
}

} // namespace kq7d::mqtt
