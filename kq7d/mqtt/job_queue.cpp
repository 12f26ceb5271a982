// SPDX-License-Identifier: MIT
#include "job_queue.h"

#include <atomic>

namespace kq7d::mqtt {

JobQueue::Queued JobQueue::enqueue(Job job, std::size_t bytes, const std::string &commander,
                                   Duration board_time) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return Queued::taken; // dropped quietly: kq7d is going
        if (busy_) {
            auto at = waiting_.find(commander);
            bool first_of_its = at == waiting_.end();
            Duration its = first_of_its ? Duration(0) : at->second.board_time;
            // Durations near max() do not overflow: each is compared with what is left.
            bool too_long = (!first_of_its && board_time > time_limit_ - its) ||
                            board_time > total_time_limit_ - board_time_;
            if (bytes_ + bytes > limit_ || too_long) {
                bool first = !refused_;
                refused_ = true;
                return first ? Queued::first_full : Queued::full;
            }
            if (first_of_its) {
                at = waiting_.emplace(commander, Commander{}).first;
                if (running_ == commander)
                    rejoining_ = commander; // its turn is after those who come meanwhile
                else
                    turns_.push_back(commander);
            }
            at->second.jobs.push_back(Waiting{std::move(job), bytes, board_time});
            at->second.board_time += board_time;
            bytes_ += bytes;
            board_time_ += board_time;
            return Queued::taken;
        }
        busy_ = true;
        running_ = commander;
    }
    run(std::move(job));
    return Queued::taken;
}

void JobQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    clear();
}

void JobQueue::clear() {
    waiting_.clear();
    turns_.clear();
    rejoining_.reset();
    bytes_ = 0;
    board_time_ = Duration(0);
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

// The first job of the commander whose turn it is. That commander, if it has more, takes its
// place at the back of the turns only once this job is done: a commander whose first request
// comes while the job runs goes before it.
bool JobQueue::take_next(Job &job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rejoining_) {
        turns_.push_back(std::move(*rejoining_));
        rejoining_.reset();
    }
    if (turns_.empty() || stopping_) {
        clear();
        running_.reset();
        busy_ = false;
        refused_ = false;
        return false;
    }
    std::string commander = std::move(turns_.front());
    turns_.pop_front();
    auto at = waiting_.find(commander);
    Waiting &next = at->second.jobs.front();
    job = std::move(next.job);
    running_ = commander;
    bytes_ -= next.bytes;
    board_time_ -= next.board_time;
    at->second.board_time -= next.board_time;
    at->second.jobs.pop_front();
    if (at->second.jobs.empty())
        waiting_.erase(at);
    else
        rejoining_ = std::move(commander);
    return true;
}

} // namespace kq7d::mqtt
