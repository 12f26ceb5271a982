// SPDX-License-Identifier: MIT
// Replies that come after the query gave up, from a board the test plays on a pty: it answers
// each request in turn, late, whatever the host flushes, as a slow board does. However late, no
// query may ever return the answer to another request, through the handle API, the C++ API or
// kq7d.

#include "board_pty.h"
#include "daemon.h"
#include "kq7.h"
#include "kq7.hpp"
#include "open_board.h"
#include "sim_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Every a2d channel and input pin has a reply of its own, words and bytes apart, so that an
// answer taken for the wrong request (or half a word taken for a byte) shows.
int a2d_value(int channel) { return 1000 + channel; }
int input_value(int pin) { return 0x40 + pin; }

// Plays the board on the pty's master side: reads each request, waits delay, then answers it.
class LateBoard {
  public:
    LateBoard(Pty &pty, std::chrono::milliseconds delay) : pty_(pty), delay_ms_(delay.count()) {
        thread_ = std::thread([this] { serve(); });
    }
    ~LateBoard() {
        stop_ = true;
        thread_.join();
    }
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

  private:
    void serve() {
        while (!stop_) {
            Bytes request = pty_.receive(1, 50ms);
            if (request.empty())
                continue;
            int code = request[0];
            Bytes reply;
            if (code >= 0x30 && code <= 0x3E && code % 2 == 0) { // a2d
                int v = a2d_value((code - 0x30) / 2);
                reply = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
            } else if (code >= 0x21 && code <= 0x2F && code % 2 == 1) { // input
                reply = {static_cast<std::uint8_t>(input_value((code - 0x21) / 2))};
            } else if (code == 0x56 || code == 0x57) { // gettris, getpins: kq7d's reads at start
                reply = {0xFF};
            } else {
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
            pty_.send(reply);
        }
    }

    Pty &pty_;
    std::atomic<long> delay_ms_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One way in: asks for a2d (word) or input (byte) k; the reply, or -1 with errno set.
class Api {
  public:
    virtual ~Api() = default;
    virtual int ask(bool word, int k) = 0;
    virtual int check() = 0;
};

class HandleApi : public Api {
  public:
    HandleApi(const std::string &path, int timeout_ms) {
        kq7_options options{};
        options.timeout_ms = timeout_ms;
        board_.reset(kq7_open(path.c_str(), &options));
        if (!board_)
            throw std::system_error(errno, std::generic_category(), path);
    }
    int ask(bool word, int k) override {
        return word ? kq7_a2d(board_.get(), k) : kq7_input(board_.get(), k);
    }
    int check() override { return kq7_check(board_.get()); }

  private:
    Board board_;
};

class CppApi : public Api {
  public:
    CppApi(const std::string &path, int timeout_ms)
        : board_(path, kq7::options{std::chrono::milliseconds(timeout_ms), false}) {}
    int ask(bool word, int k) override {
        try {
            return word ? board_.a2d(k) : board_.input(k);
        } catch (const std::system_error &e) {
            errno = e.code().value();
            return -1;
        }
    }
    int check() override {
        try {
            return board_.check();
        } catch (const std::system_error &e) {
            errno = e.code().value();
            return -1;
        }
    }

  private:
    kq7::board board_;
};

// The handle API through a kq7d whose own timeout is timeout_ms: the daemon's board gives up, and
// the client, which waits as long as it takes, hears of it.
class ThroughTheDaemon : public Api {
  public:
    ThroughTheDaemon(const std::string &path, int timeout_ms)
        : daemon_(path, {"--timeout", std::to_string(timeout_ms)}) {
        if (!daemon_.ready())
            throw std::runtime_error("kq7d did not start: " + daemon_.process().err());
        client_ = std::make_unique<HandleApi>(daemon_.socket_path(), 0);
    }
    int ask(bool word, int k) override { return client_->ask(word, k); }
    int check() override { return client_->check(); }

  private:
    DaemonProcess daemon_;
    std::unique_ptr<HandleApi> client_;
};

struct Lateness {
    const char *what;
    int delay_ms;   // how long the board takes over each reply
    int timeout_ms; // how long the host waits for it
};

using Case = std::tuple<const char *, Lateness>;

class LateReplies : public ::testing::TestWithParam<Case> {
  protected:
    std::unique_ptr<Api> open(const std::string &path, int timeout_ms) {
        std::string api = std::get<0>(GetParam());
        if (api == "c")
            return std::make_unique<HandleApi>(path, timeout_ms);
        if (api == "cpp")
            return std::make_unique<CppApi>(path, timeout_ms);
        return std::make_unique<ThroughTheDaemon>(path, timeout_ms);
    }
};

TEST_P(LateReplies, AreNeverTakenForAnotherRequestsAnswer) {
    const Lateness &l = std::get<1>(GetParam());
    Pty pty;
    LateBoard board(pty, std::chrono::milliseconds(l.delay_ms)); // kq7d reads it at start
    auto api = open(pty.slave_path(), l.timeout_ms);
    const int queries = 16;
    int answered = 0;
    for (int i = 0; i < queries; ++i) {
        bool word = i % 2 == 0; // words and bytes in turn: a byte owed must not split a word
        int k = (i / 2) % 8;
        errno = 0;
        int v = api->ask(word, k);
        if (v < 0) {
            EXPECT_TRUE(errno == ETIMEDOUT || errno == EPROTO)
                << "query " << i << ": " << std::strerror(errno);
            continue;
        }
        EXPECT_EQ(v, word ? a2d_value(k) : input_value(k))
            << "query " << i << " (" << (word ? "a2d " : "input ") << k << ") took another's reply";
        ++answered;
    }
    if (3 * l.delay_ms <= l.timeout_ms) {
        EXPECT_EQ(answered, queries) << "a board in time was not heard";
    }
    // Once the board is quick again and has sent what it owed, the next query gets its own
    // answer.
    board.set_delay(0ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * l.delay_ms));
    EXPECT_EQ(api->ask(true, 5), a2d_value(5));
    EXPECT_EQ(api->ask(false, 6), input_value(6));
}

INSTANTIATE_TEST_SUITE_P(
    LateReplies, LateReplies,
    ::testing::Combine(::testing::Values("c", "cpp", "kq7d"),
                       ::testing::Values(Lateness{"in_time", 30, 200},
                                         Lateness{"just_after_the_timeout", 150, 100},
                                         Lateness{"at_the_timeout", 100, 100},
                                         Lateness{"past_two_timeouts", 250, 100},
                                         Lateness{"short_timeout", 30, 20})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).what;
    });

// A word whose second byte is slow (kq7sim --word-gap), for a board with a 100 ms timeout: its
// rest is awaited as long as any owed reply (2 timeouts, at least 1 s), so that it is never
// taken for the next query's first byte. Inside the timeout the word is answered; past it the
// query gives up (EPROTO) and the queries after it wait for the byte or fail. Never a wrong value
// inside the bound; past it (a gap of 1.5 s) a busy machine can still pair the byte with a later
// query, which kq7(3) says of a byte that comes after the bound.
struct WordGap {
    const char *what;
    int gap_ms;
};

using GapCase = std::tuple<const char *, WordGap>;

class SlowSecondByte : public ::testing::TestWithParam<GapCase> {};

TEST_P(SlowSecondByte, IsNeverTakenForAnotherQuerysReply) {
    const char *api = std::get<0>(GetParam());
    const WordGap &g = std::get<1>(GetParam());
    const int timeout_ms = 100;
    const int check = 0x5A; // a byte reply no half of any a2d value below is
    std::vector<std::string> options = {"--word-gap", std::to_string(g.gap_ms), "--check",
                                        std::to_string(check)};
    for (int channel = 0; channel < 8; ++channel)
        options.push_back("--a2d=" + std::to_string(channel) + "=" +
                          std::to_string(a2d_value(channel)));
    SimProcess sim(options);
    ASSERT_FALSE(sim.path.empty());
    std::unique_ptr<Api> board;
    if (std::string(api) == "c")
        board = std::make_unique<HandleApi>(sim.path, timeout_ms);
    else
        board = std::make_unique<ThroughTheDaemon>(sim.path, timeout_ms);
    auto ask = [&](int i) {
        // a2d words and check bytes in turn: half a word taken for a byte, or a byte for half a
        // word, shows as a wrong value
        bool word = i % 2 == 0;
        int channel = (i / 2) % 8;
        errno = 0;
        int v = word ? board->ask(true, channel) : board->check();
        if (v < 0) {
            EXPECT_TRUE(errno == ETIMEDOUT || errno == EPROTO)
                << "query " << i << ": " << std::strerror(errno);
            return false;
        }
        EXPECT_EQ(v, word ? a2d_value(channel) : check)
            << "query " << i << " (" << (word ? "a2d " : "check") << ") took another's reply";
        return true;
    };
    // Queries a while apart, as a program polling the board asks: each one starts well after the
    // one before gave up, when a bound shorter than the gap would have forgotten the byte owed.
    int answered = 0;
    const int queries = 12;
    for (int i = 0; i < queries; ++i) {
        answered += ask(i) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (g.gap_ms * 2 < timeout_ms) {
        EXPECT_EQ(answered, queries) << "words whose bytes came in time were not heard";
    }
    // Once the line is quiet, every query is answered, and rightly.
    std::this_thread::sleep_for(std::chrono::milliseconds(g.gap_ms + 200));
    if (g.gap_ms * 2 < timeout_ms) {
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(ask(i)) << "query " << i << " after the line went quiet";
    } else {
        EXPECT_EQ(board->check(), check);
    }
}

INSTANTIATE_TEST_SUITE_P(SlowSecondByte, SlowSecondByte,
                         ::testing::Combine(::testing::Values("c", "kq7d"),
                                            ::testing::Values(WordGap{"together", 0},
                                                              WordGap{"inside_the_timeout", 40},
                                                              WordGap{"past_the_timeout", 150},
                                                              WordGap{"past_two_timeouts", 250},
                                                              WordGap{"past_three_timeouts", 350},
                                                              WordGap{"near_the_bound", 900})),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).what;
                         });

// kq7d with its page on a board that has no counter (this one answers no counter query): the
// page polls the counter of every board, and each poll holds the line for kq7d's timeout and
// leaves its reply owed, which the request after it waits for. A reading not answered is polled
// again only after a while, so that the line is the clients' again in between: every socket
// request once the poll's reply is no longer owed is answered.
TEST(APageOnABoardWithoutACounter, LeavesTheLineToTheSocketsClients) {
    Pty pty;
    LateBoard board(pty, 0ms);
    DaemonProcess d(pty.slave_path(), {"--http=127.0.0.1:0", "--timeout", "300", "--verbose"});
    if (!d.ready() && d.process().err().find("page") != std::string::npos)
        GTEST_SKIP() << "kq7d without its page: " << d.process().err();
    ASSERT_TRUE(d.ready()) << d.process().err();
    ASSERT_TRUE(d.logged("request 'counter': error ETIMEDOUT")) << d.process().err();
    // Past the bound of its owed reply (twice the timeout, at least 1 s), as kq7(3) has it.
    std::this_thread::sleep_for(1200ms);
    HandleApi client(d.socket_path(), 1000);
    for (int i = 0; i < 8; ++i) {
        errno = 0;
        EXPECT_EQ(client.ask(false, 1), input_value(1))
            << "request " << i << ": " << std::strerror(errno) << "\n"
            << d.process().err();
        std::this_thread::sleep_for(250ms);
    }
}

} // namespace
