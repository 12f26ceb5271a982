// SPDX-License-Identifier: MIT
#include "directions_check.h"

namespace kq7d {

DirectionsCheck::DirectionsCheck(std::chrono::milliseconds period)
    : period_(period), next_(Clock::now() + period) {}

int DirectionsCheck::wait_ms(Clock::time_point now) const {
    if (period_.count() == 0)
        return -1;
    if (next_ <= now)
        return 0;
    // Rounded up, so that the wait does not end a little before the read is due.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now) +
                std::chrono::milliseconds(1);
    return static_cast<int>(left.count());
}

bool DirectionsCheck::due(Clock::time_point now) const {
    return period_.count() != 0 && next_ <= now;
}

void DirectionsCheck::read(Clock::time_point now) { next_ = now + period_; }

} // namespace kq7d
