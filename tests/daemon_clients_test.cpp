// SPDX-License-Identifier: MIT
// kq7d against clients that do unkind things with their connections: write and go as it stops,
// send a crowd of lines in few writes, shut their side and wait for the end, split a line's CR
// from its LF.

#include "daemon.h"
#include "sim_process.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// What each of a stopping daemon's clients does with its connection after its lines.
enum class Then { close, shut_its_side, read_answers };

struct StopRace {
    const char *what;
    Then then;
};

class StoppingWhileClientsCome : public ::testing::TestWithParam<StopRace> {};

// Clients connect, write a batch of lines and go (or stay) while SIGTERM arrives: whatever they
// do, kq7d stops cleanly, with status 0, its socket removed and the port's settings put back.
// The lines need no board, so the daemon spends its time reading them when the signal comes.
TEST_P(StoppingWhileClientsCome, TheDaemonStopsCleanly) {
    constexpr int rounds = 6, clients = 6;
    std::string batch;
    for (int i = 0; i < 200; ++i)
        batch += "# nothing for the board\n";
    for (int round = 0; round < rounds; ++round) {
        SimProcess sim;
        int line = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0);
        struct termios before, after;
        ASSERT_EQ(tcgetattr(line, &before), 0);
        DaemonProcess d(sim.path);
        ASSERT_TRUE(d.ready()) << d.process().err();
        std::atomic<bool> stop{false};
        std::atomic<int> batches{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                while (!stop) {
                    DaemonClient client(d.socket_path());
                    if (!client.connected())
                        return; // the socket is gone: the daemon has stopped
                    client.send(batch);
                    ++batches;
                    if (GetParam().then == Then::shut_its_side)
                        shutdown(client.fd(), SHUT_WR);
                    if (GetParam().then == Then::read_answers)
                        for (int i = 0; i < 50 && client.line(100ms); ++i) {
                        }
                }
            });
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (batches < 3 * clients && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        d.process().signal(SIGTERM);
        auto status = d.process().wait_for(20s);
        stop = true;
        for (auto &t : threads)
            t.join();
        ASSERT_TRUE(status) << "round " << round;
        EXPECT_TRUE(status->exited) << "round " << round << ": signal " << status->code << "\n"
                                    << d.process().err();
        EXPECT_EQ(status->code, 0) << "round " << round << "\n" << d.process().err();
        EXPECT_EQ(d.process().err().find("Sanitizer"), std::string::npos) << d.process().err();
        EXPECT_FALSE(std::filesystem::exists(d.socket_path())) << "round " << round;
        ASSERT_EQ(tcgetattr(line, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "round " << round;
        close(line);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kq7d, StoppingWhileClientsCome,
                         ::testing::Values(StopRace{"close", Then::close},
                                           StopRace{"shut_their_side", Then::shut_its_side},
                                           StopRace{"read_their_answers", Then::read_answers}),
                         [](const auto &info) { return std::string(info.param.what); });

struct Crowd {
    const char *what;
    int lines_per_write; // 0: all in one write
};

class ACrowdOfLines : public ::testing::TestWithParam<Crowd> {};

// One client sends many lines that each hold the board a while; another client's query must wait
// for no more than the first client's share of the queue (8 lines), however the lines came.
TEST_P(ACrowdOfLines, HoldsAnotherClientNoLongerThanItsShare) {
    constexpr int lines = 60, pause_ms = 250;
    SimProcess sim({"--a2d", "0=77"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient crowd(d.socket_path()), other(d.socket_path());
    const std::string request = "sleep " + std::to_string(pause_ms) + "\n";
    int per_write = GetParam().lines_per_write ? GetParam().lines_per_write : lines;
    for (int sent = 0; sent < lines; sent += per_write) {
        std::string text;
        for (int i = sent; i < lines && i < sent + per_write; ++i)
            text += request;
        ASSERT_TRUE(crowd.send(text));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.ask("a2d 0"), "77");
    auto waited = std::chrono::steady_clock::now() - start;
    // Its share and the line under way: 9 pauses, 2.25 s; all of them would be 15 s.
    EXPECT_LT(waited, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                          << " ms";
    EXPECT_EQ(crowd.line(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Kq7d, ACrowdOfLines,
                         ::testing::Values(Crowd{"in_one_write", 0}, Crowd{"sixteen_a_write", 16},
                                           Crowd{"one_a_write", 1}),
                         [](const auto &info) { return std::string(info.param.what); });

struct HalfClose {
    const char *what;
    const char *sent;
    std::vector<std::string> answers;
};

class AHalfClosedClient : public ::testing::TestWithParam<HalfClose> {};

// A client that shuts its side of the connection (nc -N, Go's CloseWrite) gets its answers and
// then the end of the stream, with no other client to wake the daemon.
TEST_P(AHalfClosedClient, IsClosedOnceAnswered) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    ASSERT_TRUE(client.send(GetParam().sent));
    ASSERT_EQ(shutdown(client.fd(), SHUT_WR), 0);
    for (const std::string &answer : GetParam().answers)
        EXPECT_EQ(client.line(), answer);
    EXPECT_TRUE(client.closed_within(5s));
    DaemonClient next(d.socket_path()); // and its place is free
    EXPECT_EQ(next.ask("check"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, AHalfClosedClient,
    ::testing::Values(HalfClose{"nothing_sent", "", {}}, HalfClose{"one_line", "check\n", {"0"}},
                      HalfClose{"one_line_without_its_newline", "check", {"0"}},
                      HalfClose{"two_lines", "check\ngettris\n", {"0", "255"}},
                      HalfClose{"the_last_without_its_newline", "check\r\ngettris\r", {"0", "255"}},
                      HalfClose{"more_lines_than_its_share",
                                "check\ncheck\ncheck\ncheck\ncheck\ncheck\ncheck\ncheck\ncheck\n"
                                "gettris",
                                {"0", "0", "0", "0", "0", "0", "0", "0", "0", "255"}}),
    [](const auto &info) { return std::string(info.param.what); });

struct LongestLine {
    const char *what;
    std::vector<std::string> writes; // after a line of exactly 4096 bytes
    const char *answer;
    bool dropped;
};

class TheLongestLine : public ::testing::TestWithParam<LongestLine> {};

// A line of 4096 bytes, the most a request may have, ends in CR LF however the two come; a byte
// more before the LF makes it too long.
TEST_P(TheLongestLine, EndsInCrLfHoweverTheyCome) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    ASSERT_TRUE(client.send("check" + std::string(4096 - 5, ' ')));
    for (const std::string &text : GetParam().writes) {
        std::this_thread::sleep_for(50ms); // so that the daemon reads each part on its own
        client.send(text);
    }
    EXPECT_EQ(client.line(), GetParam().answer);
    if (GetParam().dropped) {
        EXPECT_TRUE(client.closed_within(5s));
    } else {
        EXPECT_EQ(client.ask("check"), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kq7d, TheLongestLine,
    ::testing::Values(
        LongestLine{"cr_lf_in_one_write", {"\r\n"}, "0", false},
        LongestLine{"cr_then_lf", {"\r", "\n"}, "0", false},
        LongestLine{"lf_alone", {"\n"}, "0", false},
        LongestLine{
            "cr_then_more", {"\r", "x\n"}, "error EMSGSIZE: request longer than 4096 bytes", true},
        LongestLine{
            "a_byte_more", {" ", "\r\n"}, "error EMSGSIZE: request longer than 4096 bytes", true}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
