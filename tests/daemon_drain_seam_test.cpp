// SPDX-License-Identifier: MIT
// What a pseudo-terminal cannot show of kq7d: that "ok" for a line that wrote comes only once the
// bytes have left the host. A pseudo-terminal has no output queue to wait for, so link-time
// seams over ioctl (TIOCOUTQ, the bytes still queued) and tcdrain record the daemon's waits and
// play a line whose output does not go out. The board is kq7sim, in its own process.

#include "board_worker.h"
#include "daemon_protocol.h"
#include "sim_process.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>

using namespace std::chrono_literals;

namespace {
std::mutex events_mutex;
std::vector<std::string> events; // "drain" and "answer: ...", in the order they happened
bool output_stuck = false;       // TIOCOUTQ says a byte is still queued, for ever
int queue_looks = 0;             // TIOCOUTQ asked

void record(const std::string &event) {
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back(event);
}
} // namespace

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcdrain(int fd);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCOUTQ) {
        std::lock_guard<std::mutex> lock(events_mutex);
        ++queue_looks;
        if (output_stuck) {
            *static_cast<int *>(arg) = 1;
            return 0;
        }
    }
    return __real_ioctl(fd, request, arg);
}

int __wrap_tcdrain(int fd) {
    record("drain");
    return __real_tcdrain(fd);
}
}

namespace {

class Drain : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(worker.start(), std::nullopt);
        std::lock_guard<std::mutex> lock(events_mutex);
        events.clear();
        output_stuck = false;
        queue_looks = 0;
    }
    // The line's answer, recorded among the events: read as kq7d's front ends read it, a bad
    // one answered in its turn without reaching the board.
    std::string ask(const std::string &line) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        kq7wire::Request request;
        auto done = [answer](const std::string &a) {
            record("answer: " + a);
            answer->set_value(a);
        };
        if (auto error = kq7wire::parse_request(line, request)) {
            std::string refusal = kq7wire::error_answer(EINVAL, *error);
            worker.submit_action([refusal] { return refusal; }, done);
        } else {
            worker.submit(std::move(request), done);
        }
        if (future.wait_for(10s) != std::future_status::ready)
            return "<no answer>";
        return future.get();
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(events_mutex);
        return events;
    }
    SimProcess sim{{"--a2d", "0=33"}};
    kq7d::BoardWorker worker{{sim.path, 300, false, false}};
};

struct Line {
    const char *what;
    const char *line;
    std::vector<std::string> events;
};

class ALine : public Drain, public ::testing::WithParamInterface<Line> {};

// Waited for when the line's last command wrote and no reply followed it: a reply comes only
// after every byte before it reached the board.
TEST_P(ALine, IsAnsweredOnceItsBytesHaveLeft) {
    ask(GetParam().line);
    EXPECT_EQ(recorded(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, ALine,
    ::testing::Values(Line{"an_output_command", "setled 1", {"drain", "answer: ok"}},
                      Line{"output_commands", "setled 1 writeee 5 6", {"drain", "answer: ok"}},
                      Line{"a_query", "a2d 0", {"answer: 33"}},
                      Line{"a_write_then_a_query", "setled 1 a2d 0", {"answer: 33"}},
                      Line{"a_query_then_a_write", "a2d 0 setled 1", {"drain", "answer: 33"}},
                      Line{"nothing_for_the_board", "# a comment", {"answer: ok"}},
                      Line{"a_bad_line",
                           "setled 1 high 9",
                           {"answer: error EINVAL: high: pin 9 is out of range 0..7"}}),
    [](const auto &info) { return std::string(info.param.what); });

// Output the line does not take (flow control holding it back): the wait ends at the timeout with
// kq7ctl's words for a write the line did not take, and the port is kept.
TEST_F(Drain, OutputThatDoesNotLeaveIsAnErrorAtTheTimeout) {
    {
        std::lock_guard<std::mutex> lock(events_mutex);
        output_stuck = true;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("a2d 0 setled 1"),
              "error ETIMEDOUT: " + sim.path +
                  ": the line did not take setled within 300 ms: whether the board gets it is "
                  "unknown");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    {
        std::lock_guard<std::mutex> lock(events_mutex);
        EXPECT_GT(queue_looks, 1); // looked at again while waiting, not once
        output_stuck = false;
    }
    EXPECT_EQ(ask("a2d 0"), "33");
    EXPECT_TRUE(worker.board_up());
}

} // namespace
