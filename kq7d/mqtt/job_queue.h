// SPDX-License-Identifier: MIT
// The bridge's requests on their way to the board worker: one at a time, the next when the last
// is answered, so that a pin's two steps have nothing of the bridge's between them and the
// order the requests came in is kept. What waits is bounded in bytes, so that a flood cannot
// grow kq7d without bound.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kq7d::mqtt {

class JobQueue : public std::enable_shared_from_this<JobQueue> {
  public:
    using Finished = std::function<void()>; // any thread, once
    using Job = std::function<void(Finished)>;

    enum class Queued {
        taken,      // run now, or after what waits (or dropped quietly: the queue is stopped)
        full,       // refused: what waits holds too much to take it
        first_full, // refused, the first since the queue last ran dry
    };

    // Held by a shared_ptr: a job's Finished keeps the queue alive.
    explicit JobQueue(std::size_t byte_limit) : limit_(byte_limit) {}

    // Runs job now if no job is running, else after what is waiting; bytes is what it holds
    // while it waits, as the limit counts it.
    Queued enqueue(Job job, std::size_t bytes);
    // Drops what waits and takes no more; the job running finishes. Idempotent.
    void stop();

  private:
    struct Waiting {
        Job job;
        std::size_t bytes;
    };

    void run(Job job);
    void run_next();
    bool take_next(Job &job);

    const std::size_t limit_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    std::size_t bytes_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    bool refused_ = false; // a job was refused since the queue last ran dry
};

} // namespace kq7d::mqtt
