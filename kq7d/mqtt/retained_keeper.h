// SPDX-License-Identifier: MIT
// The bridge's retained topics kept true while it is connected. On a broker others use, anyone
// may publish on kq7/NAME/status or a state topic (a stray publish, a bridge's late will of an
// earlier connection); what the broker then holds is wrong until it is published again. The
// bridge hears what others publish there and puts each right at once, unless the same topic is
// overwritten again and again (another kq7d of the same name, a client that insists): then each
// repair waits longer than the last, so that two publishers do not fight in a loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kq7d::mqtt {

class RetainedKeeper {
  public:
    using Clock = std::chrono::steady_clock;
    // repair publishes topic again as the bridge has it; it runs on the thread that reported the
    // overwrite, or on the keeper's own for a repair put off.
    explicit RetainedKeeper(std::function<void(const std::string &topic)> repair);
    ~RetainedKeeper();
    RetainedKeeper(const RetainedKeeper &) = delete;
    RetainedKeeper &operator=(const RetainedKeeper &) = delete;

    // Someone else published on topic what the bridge does not hold there: repaired now, or
    // when its pause is over. True when this is the first overwrite of a fight over topic (so
    // that the bridge logs it once).
    bool overwritten(const std::string &topic);
    // The repairs put off are dropped (the connection is gone: the next one publishes it all).
    void clear();

    // How many overwrites within how long make a fight, and the pauses of one: the first, and
    // the longest.
    static constexpr int fight_count = 3;
    static constexpr std::chrono::seconds fight_window{10};
    static constexpr std::chrono::milliseconds first_pause{1000};
    static constexpr std::chrono::milliseconds last_pause{60000};

  private:
    struct Topic {
        Clock::time_point window_start{};
        int in_window = 0;                  // overwrites since window_start
        std::chrono::milliseconds pause{0}; // in a fight: the wait before the next repair
        Clock::time_point due{};            // a repair put off, when it is due; {} for none
    };
    void run();

    std::function<void(const std::string &)> repair_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Topic> topics_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kq7d::mqtt
