// SPDX-License-Identifier: MIT
// When things happen on the line. Replies wait here until they are due: at once, or after the
// reply delay. With the line rate (57600 baud 8N1), the host's bytes are taken as each has come
// in whole and replies reach the host a byte's time apart, each on its time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace kq7sim {

class Pacing {
  public:
    using Clock = std::chrono::steady_clock;

    // word_gap: how much later than its first byte a word's second byte goes out.
    Pacing(bool line_rate, std::chrono::milliseconds reply_delay,
           std::chrono::milliseconds word_gap = std::chrono::milliseconds(0));

    // The host's bytes came in, none being left to take before them.
    void arrived(Clock::time_point now);
    // Whether the next byte of the host's may be taken by now; with all, it may whenever it came
    // in. When it may, the time it happened at is set (event_time).
    bool may_take(Clock::time_point now, bool all);
    // When the byte being taken happened: on a paced line, when it had come in whole.
    Clock::time_point event_time() const;
    // The first size bytes of a reply to the byte being taken, to go out when due.
    void reply(const std::uint8_t *bytes, std::size_t size);
    // The reply bytes due by now, in order, taken off the queue.
    std::vector<std::uint8_t> due(Clock::time_point now);
    // Reply bytes not yet due.
    std::size_t waiting() const;
    // Waits, awake, for a reply due too soon for a timer to wake on its time: true when it did,
    // and the reply is due now.
    bool wait_for_reply();
    // When to wake next for a reply (time_point::max() for none), and for the host's next byte
    // given that there is one to take.
    Clock::time_point next_reply() const;
    Clock::time_point next_byte() const;

  private:
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    bool line_rate_;
    std::chrono::milliseconds reply_delay_;
    std::chrono::milliseconds word_gap_;
    std::deque<Pending> pending_;
    // On a paced line: when the bytes being taken were read, when the last byte taken had come
    // in whole, and when the line back to the host is free again.
    Clock::time_point in_arrived_;
    Clock::time_point in_free_;
    Clock::time_point out_free_;
};

} // namespace kq7sim
