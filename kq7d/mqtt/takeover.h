// SPDX-License-Identifier: MIT
// The pause before reconnecting after the broker closed kq7d's connection, which is how a
// broker tells a client that another one connected with its id. Taking the id straight back
// would knock the other off, and it would do the same: the two would fight in a loop, neither
// served. MQTT 5 gives the reason ("session taken over"), but not every broker sends it
// (mosquitto 2.0.11 just closes the connection); a connection closed soon after it was made,
// again and again, is taken for the same. Each pause is longer than the last, until a
// connection lasts.
#pragma once

#include <chrono>

namespace kq7d::mqtt {

class TakeoverBackoff {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // A connection that lasted this long was closed by the broker; said_taken_over when the
    // broker gave the reason. The pause before the next attempt; zero for the usual one.
    std::chrono::seconds closed(Duration lasted, bool said_taken_over);
    // Connections closed soon after they were made, one after the other (this one included).
    int in_a_row() const { return in_a_row_; }

    // Closed within this of being made: soon. A connection that lasts longer ends the streak.
    static constexpr std::chrono::seconds soon{20};
    static constexpr std::chrono::seconds first_pause{2};
    static constexpr std::chrono::seconds last_pause{120};

  private:
    int in_a_row_ = 0;
    std::chrono::seconds pause_{0};
};

} // namespace kq7d::mqtt
