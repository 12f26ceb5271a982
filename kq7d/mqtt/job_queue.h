// SPDX-License-Identifier: MIT
// The bridge's requests on their way to the board worker: one at a time, the next when the last
// is answered, so that a pin's two steps have nothing of the bridge's between them. Each
// commander (a caller, known by where its answers go) has a queue of its own, kept in the order
// its requests came; the commanders with requests waiting take turns, one request each, so that
// one commander's flood delays another's request by one of the flood's requests, not by all of
// them. What waits is bounded in bytes, all commanders together, and in the board's time, each
// commander's and all of theirs, so that a flood can neither grow kq7d without bound nor hold
// the board for hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kq7d::mqtt {

class JobQueue : public std::enable_shared_from_this<JobQueue> {
  public:
    using Finished = std::function<void()>; // any thread, once
    using Job = std::function<void(Finished)>;
    using Duration = std::chrono::milliseconds;

    enum class Queued {
        taken,      // run now, or after what waits (or dropped quietly: the queue is stopped)
        full,       // refused: what waits holds too much to take it
        first_full, // refused, the first since the queue last ran dry
    };

    // Held by a shared_ptr: a job's Finished keeps the queue alive. time_limit: the board time
    // one commander's waiting jobs may take (its first is taken however long); total_time_limit:
    // all commanders' together.
    explicit JobQueue(std::size_t byte_limit, Duration time_limit = Duration::max(),
                      Duration total_time_limit = Duration::max())
        : limit_(byte_limit), time_limit_(time_limit), total_time_limit_(total_time_limit) {}

    // Runs job now if no job is running, else after what is waiting, in commander's turn; bytes
    // is what it holds while it waits, board_time how long it may keep the board.
    Queued enqueue(Job job, std::size_t bytes, const std::string &commander = "",
                   Duration board_time = Duration(0));
    // Drops what waits and takes no more; the job running finishes. Idempotent.
    void stop();

  private:
    struct Waiting {
        Job job;
        std::size_t bytes;
        Duration board_time;
    };
    struct Commander {
        std::deque<Waiting> jobs;
        Duration board_time{0};
    };

    void run(Job job);
    void run_next();
    bool take_next(Job &job);
    void clear(); // under mutex_

    const std::size_t limit_;
    const Duration time_limit_;
    const Duration total_time_limit_;
    std::mutex mutex_;
    std::map<std::string, Commander> waiting_; // commanders with jobs waiting
    std::deque<std::string> turns_;            // those commanders, in the order of their turns
    // The commander of the job running, when it has more waiting: not in turns_ until the job
    // is done (see take_next).
    std::optional<std::string> rejoining_;
    std::optional<std::string> running_; // the commander of the job running
    std::size_t bytes_ = 0;
    Duration board_time_{0};
    bool busy_ = false;
    bool stopping_ = false;
    bool refused_ = false; // a job was refused since the queue last ran dry
};

} // namespace kq7d::mqtt
