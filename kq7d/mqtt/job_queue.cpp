// SPDX-License-Identifier: MIT
#include "job_queue.h"

#include <atomic>

namespace kq7d::mqtt {

JobQueue::Queued JobQueue::enqueue(Job job, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return Queued::taken; // dropped quietly: kq7d is going
        if (busy_) {
            if (bytes_ + bytes > limit_) {
                bool first = !refused_;
                refused_ = true;
                return first ? Queued::first_full : Queued::full;
            }
            waiting_.push_back(Waiting{std::move(job), bytes});
            bytes_ += bytes;
            return Queued::taken;
        }
        busy_ = true;
    }
    run(std::move(job));
    return Queued::taken;
}

void JobQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
    bytes_ = 0;
}

// A job that finishes before it returns (an answer that needs no board) is followed in this
// loop, not by a call deeper each time.
void JobQueue::run(Job job) {
    for (;;) {
        enum { running, finished_early, returned };
        auto state = std::make_shared<std::atomic<int>>(running);
        job([self = shared_from_this(), state] {
            if (state->exchange(finished_early) == returned)
                self->run_next();
        });
        if (state->exchange(returned) != finished_early)
            return; // finishes later, on another thread
        if (!take_next(job))
            return;
    }
}

void JobQueue::run_next() {
    Job job;
    if (take_next(job))
        run(std::move(job));
}

bool JobQueue::take_next(Job &job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty() || stopping_) {
        waiting_.clear();
        bytes_ = 0;
        busy_ = false;
        refused_ = false;
        return false;
    }
    job = std::move(waiting_.front().job);
    bytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
    return true;
}

} // namespace kq7d::mqtt
