// SPDX-License-Identifier: MIT
// A board that resets behind kq7d's back, the line kept (kq7sim's reset request): with the LED
// on, duties set and directions changed through kq7d, the periodic read of the directions finds
// it with no one asking, and at once the MQTT states, the page's state and a watch client show
// what a reset changed as not known, or as what was read. Without the periodic read nothing
// finds it, which shows that the read is what does.

#include "bridged_board.h"
#include "broker.h"
#include "daemon.h"
#include "mqtt_peer.h"
#include "sim_control.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// GET path from the page's server on 127.0.0.1:port: the body of its answer ("" for none).
std::string http_get(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "";
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

struct Finding {
    const char *what;
    int period_ms;       // --check-tris; 0: no periodic read
    const char *watch;   // a watch client's request, "" for none
    const char *message; // what the log says was found; "" for anything, nullptr for nothing
    int levels = 0x05;   // written to the output pins 0..3 before the reset
};

class BoardReset : public ::testing::TestWithParam<Finding> {
  protected:
    void SetUp() override {
        char folder[] = "/tmp/kq7-reset-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string folder_;
};

const char *found = "the board's state is not what kq7d set";

TEST_P(BoardReset, IsFoundByAReadAndShownByEveryFrontEnd) {
    const Finding &f = GetParam();
    const std::string control = folder_ + "/control";
    Broker broker;
    BridgedBoard board(broker, "r", {"--control", control},
                       {"--http=127.0.0.1:0", "--check-tris", std::to_string(f.period_ms)});
    ASSERT_TRUE(board.ready());
    ASSERT_TRUE(board.daemon().logged("serving the page on http://127.0.0.1:"));
    std::smatch m;
    std::string log = board.daemon().process().err();
    ASSERT_TRUE(
        std::regex_search(log, m, std::regex("the page on http://127\\.0\\.0\\.1:(\\d+)/")));
    int http_port = std::atoi(m[1].str().c_str());
    MqttPeer peer(broker.port(), {"kq7/r/#"});

    DaemonClient setter(board.daemon().socket_path());
    ASSERT_EQ(
        setter.ask("setled 1 pwm 0 100 pwm -1 60 settris 0xf0 setpins " + std::to_string(f.levels)),
        "ok");
    ASSERT_TRUE(peer.wait_for("kq7/r/led", "ON"));
    ASSERT_TRUE(peer.wait_for("kq7/r/pwm/0", "100"));
    ASSERT_TRUE(peer.wait_for("kq7/r/pin/0", f.levels & 1 ? "ON" : "OFF"));
    std::string before = http_get(http_port, "/api/state");
    EXPECT_NE(before.find("\"tris\":240"), std::string::npos) << before;
    EXPECT_NE(before.find("\"led\":1"), std::string::npos) << before;

    DaemonClient watcher(board.daemon().socket_path());
    if (*f.watch) {
        ASSERT_TRUE(watcher.send(std::string(f.watch) + "\n"));
        EXPECT_EQ(watcher.line(), "ok");
        // The outputs as set (after the value the page's own poll of the pins read before)
        std::optional<std::string> event;
        do
            event = watcher.line();
        while (event && *event != "event pins 0x05");
        ASSERT_TRUE(event);
    }

    SimControl sim(control);
    ASSERT_TRUE(sim.connected());
    ASSERT_TRUE(sim.send("reset\n"));
    ASSERT_EQ(sim.answer(), "ok");
    if (*f.watch) {
        // The pins as at power-on: inputs, nothing driving them, low: what was read.
        EXPECT_EQ(watcher.line(), "event pins 0x00");
    }

    if (!f.message) {
        // Only the page's poll of the pins reads the board, and the levels it reads (the outputs
        // were low) are those of a reset as well: nothing finds the reset, what kq7d set stays.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(board.daemon().count_in_log(found), 0u);
        std::string after = http_get(http_port, "/api/state");
        EXPECT_NE(after.find("\"led\":1"), std::string::npos) << after;
        return;
    }
    // Within a period of the read, and at once after it, everywhere (bounds far longer than the
    // period: the machine may be busy).
    ASSERT_TRUE(board.daemon().logged(std::string(found) + " (" + f.message, 10s));
    EXPECT_EQ(board.daemon().count_in_log(found), 1u) << "logged once";
    for (const char *topic : {"kq7/r/led", "kq7/r/pwm", "kq7/r/pwm/0"})
        EXPECT_TRUE(peer.wait_for(topic, "None", 5s)) << topic;
    // What was read again after it: every pin an input.
    std::string after;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        after = http_get(http_port, "/api/state");
        if (after.find("\"tris\":255") != std::string::npos)
            break;
    }
    EXPECT_NE(after.find("\"tris\":255"), std::string::npos) << after;
    EXPECT_NE(after.find("\"led\":null"), std::string::npos) << after;
    EXPECT_NE(after.find("\"pwm\":null"), std::string::npos) << after;
    EXPECT_NE(after.find("\"pwm/0\":null"), std::string::npos) << after;
    // Set again, it is known again; requests are answered as ever.
    EXPECT_EQ(setter.ask("gettris"), "255");
    EXPECT_EQ(setter.ask("setled 1"), "ok");
    auto led = peer.wait_until("kq7/r/led", [](const std::vector<Received> &on) {
        return on.size() >= 2 && on[on.size() - 2].payload == "None" && on.back().payload == "ON";
    });
    EXPECT_EQ(led.empty() ? "" : led.back().payload, "ON");
}

INSTANTIATE_TEST_SUITE_P(
    BoardReset, BoardReset,
    ::testing::Values(Finding{"by_the_periodic_read", 200, "",
                              "the pins' directions read 0xff, not 0xf0"},
                      Finding{"by_a_watchs_poll", 0, "watch pins 50ms",
                              "output pin 0 reads low, though kq7d drives it high"},
                      Finding{"by_either_with_a_watcher", 200, "watch pins 50ms", ""},
                      Finding{"by_nothing_when_nothing_tells", 0, "", nullptr, 0x00}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
