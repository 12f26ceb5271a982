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

} // namespace
