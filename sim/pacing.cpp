// SPDX-License-Identifier: MIT
#include "pacing.h"

#include <algorithm>
#include <sys/prctl.h>

namespace kq7sim {

namespace {

// 57600 baud, 8N1: a start bit, 8 data bits and a stop bit per byte.
constexpr auto byte_time = std::chrono::nanoseconds(10 * 1000000000LL / 57600);
// On a paced line, a byte is taken up to this long before it has come in whole: its effects and
// its reply are timed from when it has, so a late wake-up costs nothing.
constexpr auto look_ahead = std::chrono::milliseconds(2);
// A reply byte is sent on its time by waking this long before and waiting out the rest awake:
// a timer's wake-up can be some 100 us late, more than half a byte's time.
constexpr auto spin = std::chrono::microseconds(150);

} // namespace

Pacing::Pacing(bool line_rate, std::chrono::milliseconds reply_delay,
               std::chrono::milliseconds word_gap)
    : line_rate_(line_rate), reply_delay_(reply_delay), word_gap_(word_gap) {
    if (line_rate_)
        prctl(PR_SET_TIMERSLACK, 1UL); // wake-ups on the byte's time, not 50 us after
}

void Pacing::arrived(Clock::time_point now) { in_arrived_ = now; }

bool Pacing::may_take(Clock::time_point now, bool all) {
    if (!line_rate_)
        return true;
    auto done = std::max(in_arrived_, in_free_) + byte_time;
    if (!all && done > now + look_ahead)
        return false;
    in_free_ = done;
    return true;
}

Pacing::Clock::time_point Pacing::event_time() const {
    return line_rate_ ? in_free_ : Clock::now();
}

void Pacing::reply(const std::uint8_t *bytes, std::size_t size) {
    auto ready = event_time() + reply_delay_;
    bool split = size == 2 && word_gap_.count() > 0;
    if (!line_rate_ && !split) {
        pending_.push_back(Pending{ready, std::vector<std::uint8_t>(bytes, bytes + size)});
        return;
    }
    if (!line_rate_) {
        pending_.push_back(Pending{ready, {bytes[0]}});
        pending_.push_back(Pending{ready + word_gap_, {bytes[1]}});
        return;
    }
    // Each byte reaches the host whole one byte's time after the line is free.
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 1 && split)
            ready = out_free_ + word_gap_;
        out_free_ = std::max(ready, out_free_) + byte_time;
        pending_.push_back(Pending{out_free_, {bytes[i]}});
    }
}

std::vector<std::uint8_t> Pacing::due(Clock::time_point now) {
    std::vector<std::uint8_t> out;
    while (!pending_.empty() && pending_.front().due <= now) {
        auto &b = pending_.front().bytes;
        out.insert(out.end(), b.begin(), b.end());
        pending_.pop_front();
    }
    return out;
}

std::size_t Pacing::waiting() const {
    std::size_t n = 0;
    for (const Pending &p : pending_)
        n += p.bytes.size();
    return n;
}

bool Pacing::wait_for_reply() {
    if (!line_rate_ || pending_.empty() || pending_.front().due - Clock::now() > spin)
        return false;
    while (Clock::now() < pending_.front().due) {
    }
    return true;
}

Pacing::Clock::time_point Pacing::next_reply() const {
    if (pending_.empty())
        return Clock::time_point::max();
    return pending_.front().due - (line_rate_ ? spin : Clock::duration::zero());
}

Pacing::Clock::time_point Pacing::next_byte() const {
    return line_rate_ ? std::max(in_arrived_, in_free_) + byte_time - look_ahead : Clock::now();
}

} // namespace kq7sim
