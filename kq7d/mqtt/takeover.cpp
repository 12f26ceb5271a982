// SPDX-License-Identifier: MIT
#include "takeover.h"

#include <algorithm>

namespace kq7d::mqtt {

std::chrono::seconds TakeoverBackoff::closed(Duration lasted, bool said_taken_over) {
    if (lasted >= soon && lasted >= pause_) {
        in_a_row_ = 0;
        pause_ = std::chrono::seconds(0);
    }
    ++in_a_row_;
    // Without the reason, one closed connection is a broker that stopped as likely as not: the
    // second in a row is the sign.
    if (!said_taken_over && in_a_row_ < 2)
        return std::chrono::seconds(0);
    pause_ = pause_.count() == 0 ? first_pause : std::min(pause_ * 2, last_pause);
    return pause_;
}

} // namespace kq7d::mqtt
