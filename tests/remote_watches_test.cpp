// SPDX-License-Identifier: MIT
// The watches of callers through the broker, on kq7d's core over kq7sim: each caller hears its
// own watches' values, first as they are, then at each change; a watch lasts as long as its
// caller renews it; a new request is a new watch; and there are only so many.

#include "board_worker.h"
#include "daemon_protocol.h"
#include "remote_watches.h"
#include "sim_control.h"
#include "sim_process.h"
#include "watch_request.h"
#include "watches.h"

#include "command_language.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Event {
    std::string topic, line, correlation;
    bool operator==(const Event &o) const {
        return topic == o.topic && line == o.line && correlation == o.correlation;
    }
};

std::ostream &operator<<(std::ostream &out, const Event &e) {
    return out << e.topic << " '" << e.line << "' " << e.correlation;
}

class RemoteWatchesOnTheBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7-remote-watches-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        sim = std::make_unique<SimProcess>(
            std::vector<std::string>{"--control", dir + "/control", "--counter", "7"});
        worker = std::make_unique<kq7d::BoardWorker>(
            kq7d::BoardWorker::Settings{sim->path, 2000, false, false});
        watches = std::make_unique<kq7d::Watches>(*worker);
        ASSERT_EQ(worker->start(), std::nullopt);
    }
    void TearDown() override {
        remote.reset();
        worker->stop();
        std::filesystem::remove_all(dir);
    }

    void make(std::chrono::milliseconds lease, std::size_t limit = 256) {
        remote = std::make_unique<kq7d::mqtt::RemoteWatches>(
            *watches,
            [this](const std::string &topic, const std::string &line,
                   const std::string &correlation) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back({topic, line, correlation});
                news.notify_all();
            },
            lease, limit);
    }

    // The request's answer, run on the worker's thread in its turn, as the bridge runs it.
    std::string ask(const std::string &topic, const std::string &correlation,
                    const std::string &line) {
        std::promise<std::string> answer;
        worker->submit_action(
            [&] {
                kq7wire::WatchRequest request;
                auto words = kq7wire::words_of(line);
                if (auto error = kq7wire::parse_watch_request(words, request))
                    return kq7wire::error_answer(EINVAL, *error);
                return remote->request(topic, correlation, request);
            },
            [&](const std::string &a) { answer.set_value(a); });
        return answer.get_future().get();
    }

    // The next event published, if one comes within wait.
    std::optional<Event> next(std::chrono::milliseconds wait = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!news.wait_for(lock, wait, [&] { return !events.empty(); }))
            return std::nullopt;
        Event e = events.front();
        events.erase(events.begin());
        return e;
    }

    std::string dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<kq7d::BoardWorker> worker;
    std::unique_ptr<kq7d::Watches> watches;
    std::unique_ptr<kq7d::mqtt::RemoteWatches> remote;
    std::mutex mutex;
    std::condition_variable news;
    std::vector<Event> events;
};

TEST_F(RemoteWatchesOnTheBoard, EachCallerHearsItsOwnWatchesUnderItsCorrelation) {
    make(30s);
    EXPECT_EQ(ask("a/reply", "c1", "watch pins 20ms"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x00", "c1"}));
    EXPECT_EQ(ask("b/reply", "c2", "watch counter 20ms"), "ok");
    EXPECT_EQ(next(), (Event{"b/reply", "event counter 7", "c2"}));
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 3 1"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x08", "c1"}));
    EXPECT_EQ(next(300ms), std::nullopt); // no change, no event: every sample is not one

    // Ended by its caller: another caller's unwatch of it is refused and changes nothing.
    EXPECT_EQ(ask("b/reply", "c3", "unwatch pins"), "error EINVAL: unwatch: pins is not watched");
    EXPECT_EQ(ask("a/reply", "c4", "unwatch"), "ok");
    ASSERT_EQ(world.ask("pin 3 0"), "ok");
    ASSERT_EQ(world.ask("counter 8"), "ok");
    EXPECT_EQ(next(), (Event{"b/reply", "event counter 8", "c2"}));
    EXPECT_EQ(next(300ms), std::nullopt);
    EXPECT_EQ(remote->size(), 1u);
}

TEST_F(RemoteWatchesOnTheBoard, AWatchLastsWhileItsCallerRenewsIt) {
    make(400ms);
    EXPECT_EQ(ask("a/reply", "c1", "watch pins 20ms"), "ok");
    EXPECT_EQ(ask("b/reply", "c2", "watch counter 20ms"), "ok");
    ASSERT_TRUE(next());
    ASSERT_TRUE(next());
    // a renews with the same correlation, well within its lease; b says nothing.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(ask("a/reply", "c1", "watch pins 20ms"), "ok");
    }
    EXPECT_EQ(next(0ms), std::nullopt); // a renewal tells nothing again
    EXPECT_EQ(remote->size(), 1u);      // b's lease ran out
    EXPECT_EQ(watches->polled(), 1u);   // and its reading is no longer polled
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("counter 9"), "ok");
    ASSERT_EQ(world.ask("pins 0x01"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x01", "c1"}));
    EXPECT_EQ(next(300ms), std::nullopt);

    // Its caller gone quiet, the last watch ends too, though its value never changes.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(remote->size(), 0u);
    EXPECT_EQ(watches->polled(), 0u);
}

TEST_F(RemoteWatchesOnTheBoard, NewCorrelationDataIsANewWatchToldAsItIs) {
    make(30s);
    EXPECT_EQ(ask("a/reply", "c1", "watch pins 20ms"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x00", "c1"}));
    // A caller back on a new connection asks again: its reading is told again, under the new
    // correlation, and never again under the old one.
    EXPECT_EQ(ask("a/reply", "c9", "watch pins 20ms"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x00", "c9"}));
    SimControl world(dir + "/control");
    ASSERT_EQ(world.ask("pin 0 1"), "ok");
    EXPECT_EQ(next(), (Event{"a/reply", "event pins 0x01", "c9"}));
    // The same correlation at another period: the period changes, nothing is told again.
    EXPECT_EQ(ask("a/reply", "c9", "watch pins 50ms"), "ok");
    EXPECT_EQ(next(300ms), std::nullopt);
    EXPECT_EQ(remote->size(), 1u);
}

TEST_F(RemoteWatchesOnTheBoard, BeyondTheLimitAWatchIsRefusedNotKept) {
    make(30s, 2);
    EXPECT_EQ(ask("a/reply", "c1", "watch pins 20ms"), "ok");
    EXPECT_EQ(ask("b/reply", "c2", "watch pins 20ms"), "ok");
    std::string third = ask("c/reply", "c3", "watch counter 20ms");
    EXPECT_EQ(third.rfind("error EBUSY: watch: this kq7d keeps at most 2 watches", 0), 0u) << third;
    EXPECT_EQ(ask("a/reply", "c1", "watch pins 30ms"), "ok"); // one it keeps, renewed
    EXPECT_EQ(remote->size(), 2u);
    EXPECT_EQ(watches->polled(), 1u);
}

} // namespace
