// SPDX-License-Identifier: MIT
#include "retained_keeper.h"

#include <algorithm>

namespace kq7d::mqtt {

RetainedKeeper::RetainedKeeper(std::function<void(const std::string &)> repair)
    : repair_(std::move(repair)), thread_(&RetainedKeeper::run, this) {}

RetainedKeeper::~RetainedKeeper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool RetainedKeeper::overwritten(const std::string &topic) {
    auto now = Clock::now();
    bool fight_begins = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Topic &t = topics_[topic];
        if (now - t.window_start > fight_window) {
            // A quiet window ends the fight, if there was one.
            if (t.in_window < fight_count && t.due == Clock::time_point{})
                t.pause = std::chrono::milliseconds(0);
            t.window_start = now;
            t.in_window = 0;
        }
        ++t.in_window;
        if (t.in_window >= fight_count || t.pause.count() != 0) {
            if (t.pause.count() == 0) {
                t.pause = first_pause;
                fight_begins = true;
            }
            if (t.due == Clock::time_point{}) {
                t.due = now + t.pause;
                t.pause = std::min(t.pause * 2, last_pause);
                wake_.notify_all();
            }
            return fight_begins; // a repair is due already: it puts this right too
        }
    }
    repair_(topic);
    return false;
}

void RetainedKeeper::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[topic, t] : topics_)
        t.due = Clock::time_point{};
}

void RetainedKeeper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto next = Clock::time_point::max();
        auto now = Clock::now();
        std::string due_topic;
        for (auto &[topic, t] : topics_) {
            if (t.due == Clock::time_point{})
                continue;
            if (t.due <= now) {
                due_topic = topic;
                t.due = Clock::time_point{};
                break;
            }
            next = std::min(next, t.due);
        }
        if (!due_topic.empty()) {
            lock.unlock();
            repair_(due_topic);
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

} // namespace kq7d::mqtt
