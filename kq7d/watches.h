// SPDX-License-Identifier: MIT
// The readings kq7d polls for those who watch them: socket clients (watch READING PERIOD), the
// page. Each reading is polled once, however many watch it, at the shortest period any of them
// asked for; each watcher is told the reading's value whenever it changes. The polls are
// requests on the board worker like any other, so they update the model as every request does.
#pragma once

#include "board_worker.h"
#include "reading.h"
#include "request.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kq7d {

class Watches : public BoardWorker::Source {
  public:
    // reading: as --poll names it (pins, pin/2, a2d/3, counter); value: what its query answered.
    using Listener = std::function<void(const std::string &reading, long value)>;
    using Id = std::uint64_t;

    // Attaches itself to worker: before worker.start().
    explicit Watches(BoardWorker &worker);
    ~Watches() override;
    Watches(const Watches &) = delete;
    Watches &operator=(const Watches &) = delete;

    // From now on, listener hears poll.topic's value: first the value as it is (the last one
    // polled, when others watch it already, else the first poll's), then each change, on the
    // worker's thread. The reading is polled at poll.period or at a shorter period another
    // watcher asked for. A reading that could not be read (the board lost, no reply) is told
    // again at the next reading, even if its value is the same as before. Any thread.
    // With every_sample, listener hears every value read, changed or not (a plot's points).
    Id watch(const kq7wire::Reading &poll, Listener listener, bool every_sample = false);
    // No call to its listener begins after this returns when called on the worker's thread;
    // from another thread, one under way may still finish. The reading is no longer polled when
    // no one watches it. Any thread.
    void unwatch(Id id);
    // How many readings are polled now (for the tests and benchmarks: one per reading, however
    // many watch it).
    std::size_t polled() const;
    // Reads the reading again soon, rather than a period after the last (a request may have
    // changed it). Nothing for a reading no one watches. Any thread.
    void refresh(const std::string &reading);

    void add_descriptors(std::vector<pollfd> &fds) override;
    void handle(const pollfd *fds, std::size_t count) override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Watcher {
        Id id;
        std::chrono::milliseconds period;
        Listener listener;
        bool every_sample;
        bool told = false; // has heard the reading's value
    };
    struct Reading {
        kq7wire::Request query;
        std::vector<Watcher> watchers;
        Clock::time_point next; // the next poll
        bool in_flight = false;
        std::optional<long> last;
        // After polls the board did not answer in time: the wait before the next (see take).
        std::chrono::milliseconds unanswered{0};
        std::chrono::milliseconds period() const;
    };

    void poll_due();
    void arm_timer();
    void take(const std::string &name, const std::string &answer);
    void tell_new(const std::string &name);

    BoardWorker &worker_;
    int timer_fd_;
    std::optional<Clock::time_point> armed_; // when the timer fires; none while disarmed
    mutable std::mutex mutex_;
    std::map<std::string, Reading> readings_;
    Id next_id_ = 1;
};

} // namespace kq7d
