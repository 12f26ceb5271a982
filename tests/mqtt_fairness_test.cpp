// SPDX-License-Identifier: MIT
// The bridge's parts that keep one caller or client from locking out the others, without a
// broker: the job queue's turns and bounds, a request's board time, the pauses after the
// broker closed kq7d's connection, and the repairs of an overwritten retained topic.

#include "board_time.h"
#include "job_queue.h"
#include "retained_keeper.h"
#include "takeover.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using namespace kq7d::mqtt;
using namespace std::chrono_literals;

namespace {

// A queue whose jobs wait until the test finishes them, one at a time, as the board does: each
// records its name when it starts.
struct HeldQueue {
    std::shared_ptr<JobQueue> queue;
    std::vector<std::string> started;
    std::vector<JobQueue::Finished> running;

    explicit HeldQueue(std::size_t bytes = 1 << 20, JobQueue::Duration commander = 1h,
                       JobQueue::Duration total = 10h)
        : queue(std::make_shared<JobQueue>(bytes, commander, total)) {}

    JobQueue::Queued add(const std::string &name, const std::string &commander,
                         JobQueue::Duration time = 0ms, std::size_t bytes = 10) {
        return queue->enqueue(
            [this, name](JobQueue::Finished finished) {
                started.push_back(name);
                running.push_back(finished);
            },
            bytes, commander, time);
    }
    // Finishes the running job; the next starts.
    void finish() {
        auto finished = running.back();
        running.pop_back();
        finished();
    }
    void finish_all() {
        while (!running.empty())
            finish();
    }
};

} // namespace

// Each commander's jobs run in the order they came; the commanders with jobs waiting take
// turns, one job each, and a commander whose first job comes while another's runs goes next.
TEST(JobQueue, CommandersTakeTurnsEachInItsOwnOrder) {
    struct Case {
        const char *what;
        // name, commander; a name of "-" finishes the job running instead
        std::vector<std::pair<std::string, std::string>> steps;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"one commander keeps its order",
         {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}},
         {"a1", "a2", "a3"}},
        {"a flood and one request: the request next",
         {{"f1", "f"}, {"f2", "f"}, {"f3", "f"}, {"f4", "f"}, {"o1", "o"}},
         {"f1", "o1", "f2", "f3", "f4"}},
        {"a request that comes while the flood runs: next",
         {{"f1", "f"}, {"f2", "f"}, {"f3", "f"}, {"f4", "f"}, {"-", ""}, {"-", ""}, {"o1", "o"}},
         {"f1", "f2", "f3", "o1", "f4"}},
        {"three commanders in turn",
         {{"a1", "a"}, {"a2", "a"}, {"a3", "a"}, {"b1", "b"}, {"b2", "b"}, {"c1", "c"}},
         {"a1", "b1", "c1", "a2", "b2", "a3"}},
        {"callers without a response topic share one turn",
         {{"x1", ""}, {"x2", ""}, {"y1", ""}, {"o1", "o"}},
         {"x1", "o1", "x2", "y1"}},
    };
    for (const Case &c : cases) {
        HeldQueue q;
        for (const auto &[name, commander] : c.steps)
            if (name == "-")
                q.finish();
            else
                EXPECT_EQ(q.add(name, commander), JobQueue::Queued::taken) << c.what;
        q.finish_all();
        EXPECT_EQ(q.started, c.order) << c.what;
    }
}

// What waits is bounded in bytes (all commanders) and in board time (a commander's, whose first
// job waiting is taken however long, and all of theirs): beyond, refused, the first refusal
// since the queue ran dry told apart.
TEST(JobQueue, WhatWaitsIsBoundedInBytesAndBoardTime) {
    HeldQueue q(100, 10s, 25s);
    EXPECT_EQ(q.add("running", "f", 1000s), JobQueue::Queued::taken); // runs: not counted
    EXPECT_EQ(q.add("f1", "f", 20s), JobQueue::Queued::taken);        // its first waiting
    EXPECT_EQ(q.add("f2", "f", 1ms), JobQueue::Queued::first_full);   // over its 10 s
    EXPECT_EQ(q.add("f3", "f", 1ms), JobQueue::Queued::full);
    EXPECT_EQ(q.add("o1", "o", 5s), JobQueue::Queued::taken);    // another's: its own bound
    EXPECT_EQ(q.add("p1", "p", 1s), JobQueue::Queued::full);     // 26 s in all, over 25 s
    EXPECT_EQ(q.add("p1", "p", 0s, 81), JobQueue::Queued::full); // 101 bytes, over 100
    EXPECT_EQ(q.add("p1", "p", 0s, 80), JobQueue::Queued::taken);
    q.finish_all();
    // f's turn after the others': its job was on the board when they came.
    EXPECT_EQ(q.started, (std::vector<std::string>{"running", "o1", "p1", "f1"}));
    // Ran dry: the next refusal is a first again.
    EXPECT_EQ(q.add("again", "f", 0s), JobQueue::Queued::taken);
    EXPECT_EQ(q.add("g1", "f", 20s), JobQueue::Queued::taken);
    EXPECT_EQ(q.add("g2", "f", 1s), JobQueue::Queued::first_full);
    q.finish_all();
}

TEST(BoardTime, CountsPausesAsTheySayAndEachCommandAlike) {
    struct Case {
        const char *line;
        std::chrono::milliseconds time;
    };
    const Case cases[] = {
        {"sleep 1999", 1999ms},
        {"setled 1 sleep 100 setled 0", 100ms + 2 * command_time},
        {"a2d 3 a2d 4 gettris", 3 * command_time},
        {"sleep 86400000", 86400000ms},
        {"bogus 1", command_time}, // refused without reaching the board
        {"", command_time},
    };
    for (const Case &c : cases)
        EXPECT_EQ(board_time(c.line), c.time) << c.line;
}

// The pauses after the broker closed the connection: none for one closure without a reason
// (a broker that stopped), then longer each time while connections end soon, back to none once
// one lasts; with the broker's reason, from the first.
TEST(TakeoverBackoff, PausesGrowWhileConnectionsEndSoon) {
    struct Step {
        TakeoverBackoff::Duration lasted;
        bool said;
        std::chrono::seconds pause;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a broker restarted now and then", {{600s, false, 0s}, {900s, false, 0s}}},
        {"closed soon again and again",
         {{600s, false, 0s}, {1s, false, 2s}, {1s, false, 4s}, {1s, false, 8s}}},
        {"said taken over", {{600s, true, 2s}, {1s, true, 4s}, {3s, true, 8s}}},
        {"the longest pause",
         {{1s, true, 2s},
          {1s, true, 4s},
          {1s, true, 8s},
          {1s, true, 16s},
          {1s, true, 32s},
          {1s, true, 64s},
          {1s, true, 120s},
          {1s, true, 120s}}},
        {"a connection that lasts ends the streak",
         {{1s, true, 2s}, {1s, true, 4s}, {300s, true, 2s}}},
        // Lasting longer than "soon" but not longer than the pause before it: still a fight.
        {"a long pause, then closed",
         {{1s, true, 2s},
          {1s, true, 4s},
          {1s, true, 8s},
          {1s, true, 16s},
          {1s, true, 32s},
          {25s, true, 64s}}},
    };
    for (const Case &c : cases) {
        TakeoverBackoff backoff;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(backoff.closed(c.steps[i].lasted, c.steps[i].said).count(),
                      c.steps[i].pause.count())
                << c.what << ", closure " << i + 1;
    }
}

// An overwrite is repaired at once; a topic overwritten again and again is repaired later and
// later, and once for all that came meanwhile.
TEST(RetainedKeeper, RepairsAtOnceUnlessTheTopicIsFoughtOver) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> repairs;
    RetainedKeeper keeper([&](const std::string &topic) {
        std::lock_guard<std::mutex> lock(mutex);
        repairs.push_back(topic);
        changed.notify_all();
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return repairs.size();
    };
    EXPECT_FALSE(keeper.overwritten("status"));
    EXPECT_FALSE(keeper.overwritten("led"));
    EXPECT_EQ(count(), 2u); // at once, on the caller's thread
    EXPECT_FALSE(keeper.overwritten("status"));
    EXPECT_EQ(count(), 3u);
    EXPECT_TRUE(keeper.overwritten("status")); // the third in the window: a fight
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(keeper.overwritten("status"));
    EXPECT_EQ(count(), 3u); // put off
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 3s, [&] { return repairs.size() == 4; }));
    EXPECT_EQ(repairs.back(), "status");
    EXPECT_FALSE(changed.wait_for(lock, 500ms, [&] { return repairs.size() > 4; }))
        << "one repair for all the overwrites that came meanwhile";
}
