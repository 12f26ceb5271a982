// SPDX-License-Identifier: MIT
// Wrong passwords, counted per client address, so that the page's password cannot be guessed
// at the pace of the network: an address's first few wrong passwords are refused at once, the
// next ones each later than the last, and beyond a limit the address is refused outright for a
// while, whatever password it gives. A right password forgets the address's wrong ones.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kq7d::http {

class Guesses {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;

    // Wrong passwords that are refused at once, within the window.
    static constexpr int free_guesses = 5;
    // The pause before the refusal of the first slowed one; each next one doubles it, up to the
    // longest.
    static constexpr Duration first_pause{250};
    static constexpr Duration longest_pause{2000};
    // So many wrong passwords within the window and the address is refused, unheard, for the
    // lockout.
    static constexpr int limit = 12;
    static constexpr std::chrono::minutes window{10};
    static constexpr std::chrono::minutes lockout{10};
    // Addresses remembered at most; beyond, the one heard from longest ago is forgotten.
    static constexpr std::size_t addresses = 4096;

    // Before an address's password is looked at: how long it is still refused unheard, or zero.
    Duration locked_out(const std::string &address, Clock::time_point now);
    // Its password was wrong: the pause before the refusal is sent (zero: at once).
    Duration wrong(const std::string &address, Clock::time_point now);
    // Its password was right.
    void right(const std::string &address);

  private:
    struct Address {
        Clock::time_point first{}; // the window's start
        Clock::time_point last{};  // heard from last
        int wrong = 0;             // within the window
        Clock::time_point locked_until{};
    };
    void forget_oldest();

    std::mutex mutex_;
    std::map<std::string, Address> addresses_;
};

} // namespace kq7d::http
