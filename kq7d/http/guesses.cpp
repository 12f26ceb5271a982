// SPDX-License-Identifier: MIT
#include "guesses.h"

#include <algorithm>

namespace kq7d::http {

Guesses::Duration Guesses::locked_out(const std::string &address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = addresses_.find(address);
    if (at == addresses_.end() || at->second.locked_until <= now)
        return Duration(0);
    return std::chrono::duration_cast<Duration>(at->second.locked_until - now);
}

Guesses::Duration Guesses::wrong(const std::string &address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = addresses_.find(address);
    if (at == addresses_.end()) {
        if (addresses_.size() >= addresses)
            forget_oldest();
        at = addresses_.emplace(address, Address{now, now, 0, {}}).first;
    }
    Address &a = at->second;
    if (now - a.first > window) {
        a.first = now;
        a.wrong = 0;
    }
    a.last = now;
    ++a.wrong;
    if (a.wrong >= limit) {
        a.locked_until = now + lockout;
        a.first = now;
        a.wrong = 0;
    }
    int slowed = a.wrong - free_guesses;
    if (a.locked_until > now || slowed <= 0)
        return a.locked_until > now ? longest_pause : Duration(0);
    Duration pause = first_pause;
    for (int i = 1; i < slowed && pause < longest_pause; ++i)
        pause *= 2;
    return std::min(pause, longest_pause);
}

void Guesses::right(const std::string &address) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_.erase(address);
}

void Guesses::forget_oldest() {
    auto oldest = std::min_element(addresses_.begin(), addresses_.end(),
                                   [](auto &a, auto &b) { return a.second.last < b.second.last; });
    if (oldest != addresses_.end())
        addresses_.erase(oldest);
}

} // namespace kq7d::http
