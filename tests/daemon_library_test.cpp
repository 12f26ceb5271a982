// SPDX-License-Identifier: MIT
// Programs reaching a board through kq7d: the library given the daemon's socket as its port
// (handle API, C++ API, kq7ctl), its own checks before anything goes, its timeouts.

#include "daemon.h"
#include "kq7.h"
#include "kq7.hpp"
#include "kq7_operations.h"
#include "open_board.h"
#include "sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

Board open_board(const std::string &path, int timeout_ms = 5000) {
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    return Board(kq7_open(path.c_str(), &options));
}

TEST(ThroughTheDaemon, TheHandleApiRunsEachOperationOnTheBoard) {
    SimProcess sim({"--a2d", "3=777", "--check", "9"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path());
    ASSERT_TRUE(board) << std::strerror(errno);
    EXPECT_EQ(kq7_a2d(board.get(), 3), 777);
    EXPECT_EQ(kq7_writeee(board.get(), 300, 0x5A), 0);
    EXPECT_EQ(kq7_readee(board.get(), 300), 0x5A);
    EXPECT_EQ(kq7_settris(board.get(), 0x0F), 0);
    EXPECT_EQ(kq7_call(board.get(), kq7_find_operation("gettris"), nullptr), 0x0F);
    const int channel_duty_arg[] = {-1, 200, 0};
    EXPECT_EQ(kq7_call(board.get(), kq7_find_operation("pwm"), channel_duty_arg), 0);
    EXPECT_EQ(kq7_check(board.get()), 9);
    // Single bytes have no request of their own: refused, the daemon's line left alone.
    errno = 0;
    EXPECT_EQ(kq7_write(board.get(), 0x01), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(kq7_read(board.get()), -1);
    EXPECT_EQ(kq7_ready(board.get()), -1);
    EXPECT_EQ(kq7_check(board.get()), 9);
}

TEST(ThroughTheDaemon, OperandsAreCheckedBeforeTheDaemonHearsOfThem) {
    SimProcess sim;
    DaemonProcess d(sim.path, {"--verbose"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path());
    ASSERT_TRUE(board);
    errno = 0;
    EXPECT_EQ(kq7_high(board.get(), 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_readee(board.get(), 70000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kq7_gettris(board.get()), 255);
    EXPECT_TRUE(d.logged("request 'gettris'"));
    // Besides it, at most the first timed line that a kq7d reading no deadline refuses.
    EXPECT_EQ(d.count_in_log("request") - d.count_in_log("unknown command '@"), 1u)
        << d.process().err();
}

TEST(ThroughTheDaemon, ASilentBoardGivesEtimedout) {
    SimProcess sim({"--silent"});
    DaemonProcess d(sim.path, {"--timeout", "150"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board board = open_board(d.socket_path(), 0); // the daemon's timeout bounds it
    ASSERT_TRUE(board);
    errno = 0;
    EXPECT_EQ(kq7_a2d(board.get(), 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(kq7_setled(board.get(), 1), 0);
}

// The program's own timeout runs out while the daemon is busy for another client: the answer
// that comes late is passed over, never taken for the next query's.
TEST(ThroughTheDaemon, ALateAnswerIsNotTheNextQuerys) {
    SimProcess sim({"--reply-delay", "300", "--a2d", "0=777", "--check", "5"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient other(d.socket_path());
    Board board = open_board(d.socket_path(), 400);
    ASSERT_TRUE(board);
    other.send("a2d 0\n"); // holds the board 300 ms
    std::this_thread::sleep_for(50ms);
    errno = 0;
    EXPECT_EQ(kq7_a2d(board.get(), 0), -1); // answered at about 600 ms
    EXPECT_EQ(errno, ETIMEDOUT);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kq7_check(board.get()), 5);
    EXPECT_EQ(other.line(), "777");
}

TEST(ThroughTheDaemon, TheDaemonGoneIsAnError) {
    SimProcess sim;
    auto d = std::make_unique<DaemonProcess>(sim.path);
    ASSERT_TRUE(d->ready()) << d->process().err();
    Board board = open_board(d->socket_path());
    ASSERT_TRUE(board);
    EXPECT_EQ(kq7_check(board.get()), 0);
    d->process().signal(SIGKILL);
    d->process().wait_for(10s);
    errno = 0;
    EXPECT_EQ(kq7_check(board.get()), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(ThroughTheDaemon, TheClassicApiStaysOnSerialLines) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    EXPECT_EQ(kq7openport(d.socket_path().c_str()), -1);
}

TEST(ThroughTheDaemon, TheCppApiThrowsAsOnALine) {
    SimProcess sim({"--a2d", "3=512"});
    DaemonProcess d(sim.path, {"--timeout", "150"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    kq7::board board(d.socket_path());
    EXPECT_EQ(board.a2d(3), 512);
    board.writeee(5, 6);
    EXPECT_EQ(board.readee(5), 6);
    EXPECT_THROW(board.high(9), std::out_of_range);
}

// The case the daemon is for: two programs in loops, each on its own EEPROM address of one
// board, every answer right.
TEST(ThroughTheDaemon, TwoKq7ctlLoopsShareOneBoard) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    std::vector<int> wrong(2, 0);
    std::vector<std::thread> loops;
    for (int p = 0; p < 2; ++p)
        loops.emplace_back([&, p] {
            for (int i = 0; i < 40; ++i) {
                int addr = 100 + p, value = (p * 100 + i) & 0xFF;
                Result r = run({KQ7CTL_PATH, d.socket_path(), "writeee", std::to_string(addr),
                                std::to_string(value), "readee", std::to_string(addr)});
                wrong[p] += !(r.status.exited && r.status.code == 0 &&
                              r.out == std::to_string(value) + "\n");
            }
        });
    for (auto &t : loops)
        t.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

// The errors a program gets through kq7d are those it gets on the line itself: the daemon's
// answer names the errno its own call on the board set, and the library sets that one.
struct SameError {
    const char *name;
    std::vector<std::string> sim;
    const char *operation;
    int error;
};

class AnErrorThroughTheDaemon : public ::testing::TestWithParam<SameError> {};

TEST_P(AnErrorThroughTheDaemon, IsTheOneOnTheLine) {
    const SameError &c = GetParam();
    SimProcess sim(c.sim);
    const kq7_operation *op = kq7_find_operation(c.operation);
    const int operands[] = {3, 0, 0};
    {
        Board direct = open_board(sim.path, 200);
        ASSERT_TRUE(direct) << std::strerror(errno);
        errno = 0;
        EXPECT_EQ(kq7_call(direct.get(), op, operands), -1);
        EXPECT_EQ(errno, c.error) << "on the line: " << std::strerror(errno);
    }
    DaemonProcess d(sim.path, {"--timeout", "200"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Board through = open_board(d.socket_path(), 5000);
    ASSERT_TRUE(through) << std::strerror(errno);
    for (int round = 0; round < 2; ++round) { // the daemon keeps the port, and says so again
        if (round > 0 && c.error == EPROTO)   // once the rest of the word is no longer awaited
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        errno = 0;
        EXPECT_EQ(kq7_call(through.get(), op, operands), -1);
        EXPECT_EQ(errno, c.error) << "through kq7d: " << std::strerror(errno);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDaemon, AnErrorThroughTheDaemon,
    ::testing::Values(SameError{"half_a_word", {"--short-reply"}, "a2d", EPROTO},
                      SameError{"half_a_counter", {"--short-reply"}, "counter", EPROTO},
                      SameError{"no_reply", {"--silent"}, "a2d", ETIMEDOUT},
                      SameError{"no_byte_reply", {"--silent"}, "check", ETIMEDOUT}),
    [](const auto &info) { return std::string(info.param.name); });

// kq7ctl through kq7d on a board that sends half of each word: kq7ctl's own words for it and
// status 1, as on the line; the daemon serves the next request once the rest of the word is no
// longer awaited (kq7(3): twice the timeout, at least 1 s).
TEST(ThroughTheDaemon, Kq7ctlSaysIncompleteReplyAndTheDaemonGoesOn) {
    SimProcess sim({"--short-reply", "--check", "3"});
    DaemonProcess d(sim.path, {"--timeout", "200"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    Result r = run({KQ7CTL_PATH, d.socket_path(), "a2d", "3"});
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
    EXPECT_NE(r.err.find("incomplete reply from the controller on " + d.socket_path() +
                         ": a2d got one byte of its two"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Result next = run({KQ7CTL_PATH, d.socket_path(), "check", "gettris"});
    EXPECT_TRUE(next.status.exited && next.status.code == 0) << next.err;
    EXPECT_EQ(next.out, "3\n255\n");
    EXPECT_EQ(d.count_in_log("lost the board"), 0u) << d.process().err();
}

// A daemon of the test's own on a socket, answering each request line with the next of its
// lines, as they are given (events and all); or with what a function of the line says, until it
// says nothing.
class ScriptedDaemon {
  public:
    using Answerer = std::function<std::optional<std::string>(const std::string &request)>;
    explicit ScriptedDaemon(std::vector<std::string> answers)
        : ScriptedDaemon(Answerer([answers = std::move(answers), next = std::size_t{0}](
                                      const std::string &) mutable -> std::optional<std::string> {
              if (next == answers.size())
                  return std::nullopt;
              return answers[next++];
          })) {}
    explicit ScriptedDaemon(Answerer answer) : answer_(std::move(answer)) {
        char folder[] = "/tmp/kq7-scripted-XXXXXX";
        if (!mkdtemp(folder))
            return;
        folder_ = folder;
        path_ = folder_ + "/kq7d.sock";
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listen_fd_, 1) != 0)
            return;
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDaemon() {
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(listen_fd_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    const std::string &path() const { return path_; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::string in;
        for (;;) {
            std::size_t nl;
            char buf[256];
            ssize_t n = 0;
            while ((nl = in.find('\n')) == std::string::npos &&
                   (n = recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, static_cast<std::size_t>(n));
            if (nl == std::string::npos)
                break;
            std::string request = in.substr(0, nl);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            in.erase(0, nl + 1);
            std::optional<std::string> answer = answer_(request);
            if (!answer || send(fd, answer->data(), answer->size(), MSG_NOSIGNAL) < 0)
                break;
        }
        close(fd);
    }

    Answerer answer_;
    std::string folder_, path_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

struct Scripted {
    const char *name;
    const char *operation;
    const char *answer; // with its newline, and any lines before it
    int result;
    int error;
};

class AnAnswerFromTheDaemon : public ::testing::TestWithParam<Scripted> {};

TEST_P(AnAnswerFromTheDaemon, GivesTheCallItsResultOrItsErrno) {
    const Scripted &c = GetParam();
    ScriptedDaemon daemon({c.answer, "7\n"});
    Board board = open_board(daemon.path(), 2000);
    ASSERT_TRUE(board) << std::strerror(errno);
    const int operands[] = {1, 1, 0};
    errno = 0;
    EXPECT_EQ(kq7_call(board.get(), kq7_find_operation(c.operation), operands), c.result);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    // In step still: the next answer is the next request's.
    EXPECT_EQ(kq7_check(board.get()), 7);
    std::vector<std::string> requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(std::regex_match(requests[1], std::regex("@[0-9]+ check"))) << requests[1];
}

INSTANTIATE_TEST_SUITE_P(
    ThroughTheDaemon, AnAnswerFromTheDaemon,
    ::testing::Values(Scripted{"a_reply", "a2d", "512\n", 512, 0},
                      Scripted{"events_before_the_reply", "a2d",
                               "event pins 0x0f\nevent counter 5\n512\n", 512, 0},
                      Scripted{"an_event_before_ok", "setled", "event pins 0x01\nok\n", 0, 0},
                      Scripted{"a_named_error", "a2d", "error EBUSY: held\n", -1, EBUSY},
                      Scripted{"a_named_error_after_an_event", "a2d",
                               "event pins 0\nerror ENODEV: gone\n", -1, ENODEV},
                      Scripted{"a_name_unknown_here", "a2d", "error EFUTURE: new\n", -1, EIO},
                      Scripted{"an_older_daemons_error", "a2d", "error: something\n", -1, EIO},
                      Scripted{"an_older_daemons_timeout", "a2d",
                               "error: no reply from the controller\n", -1, ETIMEDOUT},
                      Scripted{"a_line_ending_in_cr_lf", "a2d", "512\r\n", 512, 0},
                      Scripted{"an_answer_out_of_step", "setled", "512\n", -1, EPROTO}),
    [](const auto &info) { return std::string(info.param.name); });

// Each request line carries what is left of its caller's timeout, so that kq7d answers within
// it; none without a timeout, when kq7d's own bounds the wait.
TEST(ThroughTheDaemon, EachRequestCarriesWhatIsLeftOfItsCallersTimeout) {
    ScriptedDaemon daemon([](const std::string &) { return std::string("7\n"); });
    Board timed = open_board(daemon.path(), 1500);
    ASSERT_TRUE(timed) << std::strerror(errno);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kq7_check(timed.get()), 7);
    EXPECT_EQ(kq7_watch(timed.get(), "pins", 50), -1); // "7" is no answer to a watch
    EXPECT_EQ(errno, EPROTO);
    timed.reset();
    std::vector<std::string> requests = daemon.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::smatch m;
    const std::regex timed_line("@([0-9]+) (.*)");
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(std::regex_match(requests[i], m, timed_line)) << requests[i];
        int ms = std::stoi(m[1]);
        EXPECT_GT(ms, 1000) << requests[i];
        EXPECT_LE(ms, 1500) << requests[i];
        EXPECT_EQ(m[2], i < 3 ? "check" : "watch pins 50ms");
    }

    ScriptedDaemon plain([](const std::string &) { return std::string("7\n"); });
    Board untimed = open_board(plain.path(), 0);
    ASSERT_TRUE(untimed) << std::strerror(errno);
    EXPECT_EQ(kq7_check(untimed.get()), 7);
    untimed.reset();
    EXPECT_EQ(plain.requests(), std::vector<std::string>{"check"});
}

// A kq7d from before request lines carried a deadline takes "@MS" for an unknown command, and
// refuses the line without running it: the request goes again as a plain line, and so does
// every later one on that connection. A later connection asks anew.
TEST(ThroughTheDaemon, AKq7dThatRefusesDeadlinesIsSentPlainLines) {
    auto old_kq7d = [](const std::string &line) {
        if (!line.empty() && line[0] == '@')
            return "error EINVAL: unknown command '" + line.substr(0, line.find(' ')) +
                   "'; known commands: check a2d watch\n";
        if (line == "check")
            return std::string("75\n");
        if (line == "a2d 2")
            return std::string("512\n");
        return std::string("ok\n");
    };
    ScriptedDaemon daemon(old_kq7d);
    Board board = open_board(daemon.path(), 2000);
    ASSERT_TRUE(board) << std::strerror(errno);
    EXPECT_EQ(kq7_check(board.get()), 75);
    EXPECT_EQ(kq7_a2d(board.get(), 2), 512);
    EXPECT_EQ(kq7_watch(board.get(), "pins", 100), 0);
    EXPECT_EQ(kq7_check(board.get()), 75);
    board.reset();
    std::vector<std::string> requests = daemon.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_TRUE(std::regex_match(requests[0], std::regex("@[0-9]+ check"))) << requests[0];
    EXPECT_EQ(std::vector<std::string>(requests.begin() + 1, requests.end()),
              (std::vector<std::string>{"check", "a2d 2", "watch pins 100ms", "check"}));

    // A refusal of anything else is the request's own answer, not a kq7d that reads no deadline.
    ScriptedDaemon refusing([](const std::string &line) {
        return std::string(line[0] == '@' && line.find("check") != std::string::npos
                               ? "error EINVAL: unknown command 'chek'\n"
                               : "75\n");
    });
    Board other = open_board(refusing.path(), 2000);
    ASSERT_TRUE(other) << std::strerror(errno);
    EXPECT_EQ(kq7_check(other.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    other.reset();
    EXPECT_EQ(refusing.requests().size(), 1u);
}

} // namespace
