// SPDX-License-Identifier: MIT
// kq7d's MQTT bridge end to end: a real mosquitto on 127.0.0.1, kq7sim as the board with its
// trace, kq7d as a process, and the test's own MQTT client as the user.

#include "broker.h"
#include "daemon.h"
#include "encoding_cases.h"
#include "kq7.h"
#include "mqtt_paths.h"
#include "mqtt_peer.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string temp_folder() {
    char folder[] = "/tmp/kq7-mqtt-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    return folder;
}

// What a running program has written to standard error so far.
std::string logged(Process &p) {
    std::size_t before;
    do {
        before = p.err().size();
        p.read_line(1ms); // takes in what the pipes hold
    } while (p.err().size() != before);
    return p.err();
}

// The board, the broker and kq7d between them, bridged as kq7/test/.
class Bridged : public ::testing::Test {
  protected:
    void TearDown() override {
        daemon.reset();
        sim.reset();
        std::system(("rm -rf '" + folder + "'").c_str());
    }

    void start_sim(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--trace", trace_path, "--link", port});
        sim = std::make_unique<SimProcess>(options);
    }

    // kq7d on the board with the options given; waits until it is online on the broker.
    void start_daemon(std::vector<std::string> options = {}) {
        launch_daemon(options);
        ASSERT_TRUE(peer->wait_for(base + "status", "online")) << log();
    }

    void launch_daemon(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {KQ7D_PATH, "--socket",    folder + "/kq7d.sock",
                                         "--mqtt",  broker->url(), "--mqtt-name",
                                         "test"};
        // The traces hold what the tests asked for: no periodic read of the directions.
        argv.insert(argv.end(), {"--check-tris", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(port);
        daemon = std::make_unique<Process>(argv);
    }

    std::string log() { return daemon ? logged(*daemon) : ""; }

    // What peer received on topic after the unknown (None) that kq7d publishes first for what
    // it does not know yet.
    std::vector<Received> known(const std::string &topic) {
        std::vector<Received> all = peer->on(topic), values;
        for (const Received &r : all)
            if (r.payload != "None")
                values.push_back(r);
        return values;
    }

    // The bytes of each command on the trace, in order (the trace's second column), after the
    // daemon's own reads at start (gettris, getpins), which come before any request.
    std::vector<std::string> trace() {
        std::ifstream file(trace_path);
        std::vector<std::string> bytes;
        for (std::string line; std::getline(file, line);)
            if (line.size() > 41)
                bytes.push_back(line.substr(41));
        if (bytes.size() >= 2 && bytes[0] == "56" && bytes[1] == "57")
            bytes.erase(bytes.begin(), bytes.begin() + 2);
        return bytes;
    }

    // Waits until the trace holds exactly these commands.
    std::vector<std::string> trace_when(const std::vector<std::string> &expected,
                                        std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> now = trace();
        while (now.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            now = trace();
        }
        std::this_thread::sleep_for(100ms); // time for anything more that should not be there
        return trace();
    }

    // Waits until the trace holds these commands one after the other (with polls around them).
    bool trace_has(const std::vector<std::string> &run, std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<std::string> now = trace();
            if (std::search(now.begin(), now.end(), run.begin(), run.end()) != now.end())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string folder = temp_folder();
    std::string trace_path = folder + "/trace";
    std::string port = folder + "/board";
    const std::string base = "kq7/test/";
    std::unique_ptr<Broker> broker = std::make_unique<Broker>();
    std::unique_ptr<MqttPeer> peer =
        std::make_unique<MqttPeer>(broker->port(), std::vector<std::string>{"kq7/#"});
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Process> daemon;
};

struct TopicCase {
    const char *what;
    const char *topic;
    const char *payload;
    std::vector<std::string> bytes; // on the line, command by command
    const char *state_topic;        // "" for a command: its answer is on reply
    const char *state;
};

// One message of each kind of topic; the payloads' variants, and the states they give, are the
// parts test's (mqtt_parts_test.cpp), the bytes of each line the encoding cases'.
class TopicBytes : public Bridged, public ::testing::WithParamInterface<TopicCase> {};

TEST_P(TopicBytes, ReachTheLineAndLeaveTheirStateRetained) {
    const TopicCase &c = GetParam();
    start_sim({"--a2d", "3=1023", "--check", "7"});
    start_daemon();
    peer->publish(base + c.topic, c.payload);
    EXPECT_EQ(trace_when(c.bytes), c.bytes) << log();
    std::string topic = base + (*c.state_topic ? c.state_topic : "reply");
    ASSERT_TRUE(peer->wait_for(topic, c.state)) << log();
    if (*c.state_topic) {
        // A client that comes later still learns the state: it was published retained.
        MqttPeer late(broker->port(), {topic});
        auto state = late.wait_for([&](const Received &r) { return r.topic == topic; });
        ASSERT_TRUE(state);
        EXPECT_EQ(state->payload, c.state);
        EXPECT_TRUE(state->retained);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, TopicBytes,
    ::testing::Values(
        TopicCase{"pwm", "pwm/set", "200", {"06 80", "54 e4"}, "pwm", "200"},
        TopicCase{"pwm_channel", "pwm/5/set", "201", {"06 80", "6b e4"}, "pwm/5", "201"},
        TopicCase{"led_on", "led/set", "ON", {"0d"}, "led", "ON"},
        // A pin is made an output first: its tris bit cleared, the others left as the board has
        // them (all inputs at power-on).
        TopicCase{"pin_high", "pin/3/set", "1", {"56", "03 fb", "17"}, "pin/3", "ON"},
        TopicCase{"command", "command", "setpins 0x3c", {"04 9e"}, "", "ok"},
        TopicCase{"command_queries", "command", "a2d 3 check", {"36", "01"}, "", "1023 7"}),
    [](const auto &info) { return std::string(info.param.what); });

// Each encoding case (testing/encoding_cases.txt) as a line on the command topic: its bytes on
// the line, and an answer that is no error. A check after it in the same line is answered only
// once the simulator has decoded, and traced, everything before.
TEST_F(Bridged, CommandLinesSendTheEncodingCasesBytes) {
    start_sim();
    start_daemon();
    const std::vector<EncodingCase> &cases = encoding_cases();
    std::size_t traced = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EncodingCase &c = cases[i];
        peer->publish(base + "command", c.command + " check");
        auto replies = peer->wait_until(
            base + "reply", [&](const std::vector<Received> &r) { return r.size() > i; });
        ASSERT_GT(replies.size(), i) << c.command << ": no answer\n" << log();
        EXPECT_EQ(replies[i].payload.rfind("error", 0), std::string::npos)
            << c.command << ": " << replies[i].payload;
        std::vector<std::string> now = trace();
        ASSERT_GT(now.size(), traced) << c.command;
        std::string bytes;
        for (std::size_t k = traced; k + 1 < now.size(); ++k) // the last is the check's
            bytes += (bytes.empty() ? "" : " ") + now[k];
        traced = now.size();
        EXPECT_EQ(bytes, c.bytes) << c.command;
    }
}

TEST_F(Bridged, PinsKeepEachOthersDirectionAndEveryTopicKeepsItsOrder) {
    start_sim();
    start_daemon();
    peer->publish(base + "pin/3/set", "1");
    peer->publish(base + "pin/4/set", "ON");
    peer->publish(base + "pin/3/set", "0"); // already an output: no tris this time
    std::vector<std::string> expected = {"56", "03 fb", "17", "56", "03 f3", "19", "56", "16"};
    for (int duty = 0; duty < 100; ++duty) {
        peer->publish(base + "pwm/2/set", std::to_string(duty));
        expected.push_back("06 80");
        char bytes[8];
        std::snprintf(bytes, sizeof bytes, "%02x %02x", 0x64 + (duty & 1), 0x80 + (duty >> 1));
        expected.push_back(bytes);
    }
    EXPECT_EQ(trace_when(expected), expected) << log();
    ASSERT_TRUE(peer->wait_for(base + "pwm/2", "99"));
    auto states = known(base + "pin/3");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload, "ON");
    EXPECT_EQ(states[1].payload, "OFF");
}

TEST_F(Bridged, LinesFromMqttAndFromTheSocketNeverSplitEachOther) {
    start_sim();
    start_daemon();
    const int lines = 150;
    std::thread local([&] {
        DaemonClient client(folder + "/kq7d.sock");
        for (int i = 0; i < lines; ++i)
            EXPECT_EQ(client.ask("setled 1 setled 0"), "ok");
    });
    for (int i = 0; i < lines; ++i)
        peer->publish(base + "command", "pwm 2 10 0 pwm 2 20 0");
    local.join();
    ASSERT_TRUE(peer->wait_until(base + "reply",
                                 [&](const std::vector<Received> &r) {
                                     return r.size() == static_cast<std::size_t>(lines);
                                 })
                    .size() == static_cast<std::size_t>(lines));
    // Each line's commands follow one another on the line, whoever sent it.
    std::vector<std::string> got = trace_when(std::vector<std::string>(6 * lines));
    const std::vector<std::string> socket_line = {"0d", "0c"};
    const std::vector<std::string> mqtt_line = {"06 80", "64 85", "06 80", "64 8a"};
    std::size_t at = 0, from_socket = 0, from_mqtt = 0;
    auto starts = [&](const std::vector<std::string> &run) {
        return at + run.size() <= got.size() &&
               std::equal(run.begin(), run.end(), got.begin() + at);
    };
    while (at < got.size()) {
        if (starts(socket_line)) {
            at += socket_line.size();
            ++from_socket;
        } else if (starts(mqtt_line)) {
            at += mqtt_line.size();
            ++from_mqtt;
        } else {
            ADD_FAILURE() << "a line split at command " << at << ": " << got[at];
            break;
        }
    }
    EXPECT_EQ(from_socket, static_cast<std::size_t>(lines));
    EXPECT_EQ(from_mqtt, static_cast<std::size_t>(lines));
}

TEST_F(Bridged, AResponseTopicGetsTheAnswerWithItsCorrelationData) {
    start_sim({"--check", "42"});
    start_daemon();
    MqttPeer asker(broker->port(), {"answers/#"});
    const std::string correlation("\x00\x01id-7", 6);
    asker.publish(base + "command", "check", "answers/me", correlation);
    auto answer = asker.wait_for("answers/me", "42");
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(answer->correlation, correlation);

    asker.publish(base + "led/set", "ON", "answers/led", "c2");
    auto ok = asker.wait_for("answers/led", "ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->correlation, "c2");
    asker.publish(base + "led/set", "maybe", "answers/led", "c3");
    auto refused = asker.wait_for([](const Received &r) {
        return r.topic == "answers/led" && r.payload.rfind("error EINVAL: ", 0) == 0;
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->correlation, "c3");
    // There alone: reply keeps the answers to requests without a response topic.
    EXPECT_EQ(peer->on(base + "reply").size(), 0u);
}

// A request whose sender gave up (its MQTT 5 message expiry passed while it waited behind
// another) is answered with an error and never reaches the board: it could overtake the
// sender's next requests.
TEST_F(Bridged, ARequestThatExpiredBeforeItsTurnIsDropped) {
    start_sim();
    start_daemon({"--timeout", "3000"});
    MqttPeer asker(broker->port(), {"answers/#"});
    asker.publish(base + "command", "sleep 1500", "answers/first", "1");
    asker.publish(base + "command", "setled 1", "answers/late", "2", 1);
    asker.publish(base + "command", "setled 0", "answers/patient", "3");
    auto late = asker.wait_for([](const Received &r) { return r.topic == "answers/late"; });
    ASSERT_TRUE(late) << log();
    EXPECT_EQ(late->payload, "error ETIMEDOUT: command: expired before its turn came");
    EXPECT_EQ(late->correlation, "2");
    ASSERT_TRUE(asker.wait_for("answers/patient", "ok"));
    EXPECT_EQ(trace_when({"0c"}), std::vector<std::string>{"0c"});
}

// A request that runs keeps to its sender's wait too: the board's, on a board late by more than
// it, ends at its message expiry less the way back, and the sender has kq7d's true answer in
// time rather than its own timeout (kq7d's --timeout would have waited 5 s).
TEST_F(Bridged, AMessagesExpiryBoundsTheBoardsWait) {
    start_sim({"--reply-delay", "1500"});
    start_daemon({"--timeout", "5000"});
    MqttPeer asker(broker->port(), {"answers/#"});
    auto start = std::chrono::steady_clock::now();
    asker.publish(base + "command", "a2d 0", "answers/me", "1", 1);
    auto answer = asker.wait_for([](const Received &r) { return r.topic == "answers/me"; });
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << log();
    EXPECT_EQ(answer->payload.rfind("error ETIMEDOUT: no reply from the controller on", 0), 0u)
        << answer->payload;
    // The expiry alone is counted from when kq7d read the message, a little after the publish
    // on a busy machine: the answer comes by then, long before the board's reply (1.5 s) or
    // kq7d's own timeout (5 s) would have ended the wait.
    EXPECT_LT(took, 1250ms);
    EXPECT_GT(took, 700ms);
}

// A caller's deadline through the broker counts from when it published, by its wall clock
// (kq7-sent-ms) against kq7d's, where the two can agree: a request that waited longer than its
// caller's timeout (kq7-timeout-ms) before kq7d read it is answered ETIMEDOUT and never reaches
// the board; one with a plausible transit is served; one sent by a clock ahead of kq7d's (a
// transit below zero) is served, its timeout counted from when kq7d read it.
std::string wall_ms(std::chrono::milliseconds offset) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch() + offset)
                              .count());
}

TEST_F(Bridged, ACallersDeadlineCountsFromItsSentTimeWhereTheClocksAgree) {
    start_sim();
    start_daemon();
    MqttPeer asker(broker->port(), {"answers/#"});
    auto answer_on = [&](const std::string &topic) {
        return asker.wait_for([&](const Received &r) { return r.topic == topic; });
    };
    // Sent 5 s ago with 2 s to wait: its caller gave up 3 s ago.
    asker.publish(base + "command", "setled 1", "answers/stale", "1", 2,
                  {{"kq7-timeout-ms", "2000"}, {"kq7-sent-ms", wall_ms(-5000ms)}});
    auto stale = answer_on("answers/stale");
    ASSERT_TRUE(stale) << log();
    EXPECT_EQ(stale->payload.rfind("error ETIMEDOUT: ", 0), 0u) << stale->payload;
    EXPECT_EQ(stale->correlation, "1");
    asker.publish(base + "command", "setled 0", "answers/plausible", "2", 2,
                  {{"kq7-timeout-ms", "2000"}, {"kq7-sent-ms", wall_ms(-100ms)}});
    auto plausible = answer_on("answers/plausible");
    ASSERT_TRUE(plausible) << log();
    EXPECT_EQ(plausible->payload, "ok");
    // Sent 10 s "from now": the sender's clock is ahead, and its 2 s count from reception.
    asker.publish(base + "command", "a2d 0", "answers/skewed", "3", 2,
                  {{"kq7-timeout-ms", "2000"}, {"kq7-sent-ms", wall_ms(10000ms)}});
    auto skewed = answer_on("answers/skewed");
    ASSERT_TRUE(skewed) << log();
    EXPECT_NE(skewed->payload.rfind("error", 0), 0u) << skewed->payload;
    EXPECT_EQ(trace_when({"0c", "30"}), (std::vector<std::string>{"0c", "30"}));
}

// A kq7d stopped after the broker delivered a write to its socket, and let go on past the
// caller's deadline, finds the write's caller gone: its time waiting in kq7d's own socket
// counts, and the write never reaches the board (the message expiry, counted from when kq7d
// reads it, would have let it run).
TEST_F(Bridged, AWriteThatWaitedInAStoppedKq7dPastItsDeadlineIsNotApplied) {
    start_sim();
    start_daemon();
    MqttPeer asker(broker->port(), {"answers/#"});
    // Stopped, not only sent SIGSTOP: until the signal's thread has run, kq7d's others serve on.
    ASSERT_TRUE(daemon->stop()) << log();
    asker.publish(base + "command", "setled 1", "answers/stalled", "1", 1,
                  {{"kq7-timeout-ms", "1000"}, {"kq7-sent-ms", wall_ms(0ms)}});
    std::this_thread::sleep_for(1500ms); // the broker has it to kq7d's socket well before
    daemon->signal(SIGCONT);
    auto stalled = asker.wait_for([](const Received &r) { return r.topic == "answers/stalled"; });
    ASSERT_TRUE(stalled) << log();
    EXPECT_EQ(stalled->payload.rfind("error ETIMEDOUT: ", 0), 0u) << stalled->payload;
    // kq7d, going again, serves the next.
    asker.publish(base + "command", "setled 0", "answers/next", "2");
    ASSERT_TRUE(asker.wait_for("answers/next", "ok")) << log();
    EXPECT_EQ(trace_when({"0c"}), std::vector<std::string>{"0c"});
}

// An answer never goes to a response topic under kq7/, where this kq7d and any other on the
// broker take requests and publish their states, nor under homeassistant/, where the discovery
// messages are: there it would be a request or a state that nobody sent.
struct AnswerCase {
    const char *what;
    const char *response_topic;
    bool answered;
};

class ResponseTopics : public Bridged, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ResponseTopics, TakeAnswersOnlyOutsideTheBridgesTopics) {
    const AnswerCase &c = GetParam();
    start_sim({"--check", "1"}); // check answers 1: what pin/N/set and led/set take as ON
    start_daemon();
    MqttPeer asker(broker->port(), {"#"});
    asker.publish(base + "command", "check", c.response_topic, "c1");
    asker.publish(base + "command", "check", c.response_topic, "c1");
    asker.publish(base + "command", "check", "answers/last", "c2");
    ASSERT_TRUE(asker.wait_for("answers/last", "1")) << log();
    // The callers (by response topic) take turns, so the last answer may be either's; each is
    // on reply first, then at its response topic. Once all three are on reply, only the
    // response topic's answer to the last may be still to come.
    asker.wait_until(base + "reply", [](const std::vector<Received> &r) { return r.size() >= 3; });
    auto count = [](const std::vector<Received> &answers) {
        return static_cast<std::size_t>(
            std::count_if(answers.begin(), answers.end(), [](const Received &r) {
                return r.payload == "1" && r.correlation == "c1";
            }));
    };
    auto answers = asker.wait_until(
        c.response_topic,
        [&](const std::vector<Received> &r) { return count(r) >= (c.answered ? 2u : 0u); },
        c.answered ? 10s : 0ms);
    std::size_t got = count(answers);
    EXPECT_EQ(got, c.answered ? 2u : 0u) << c.response_topic;
    // The board saw the three checks and nothing else: no answer became a request.
    std::vector<std::string> checks = {"01", "01", "01"};
    EXPECT_EQ(trace_when(checks), checks) << log();
    // reply has the answers that did not go to a response topic, and only those.
    EXPECT_EQ(peer->on(base + "reply").size(), c.answered ? 0u : 2u);
    std::string logged = log();
    std::size_t said = 0;
    for (std::size_t at = 0;
         (at = logged.find("not sent to its response topic", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, c.answered ? 0u : 1u) << logged; // once for the topic, not per answer
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, ResponseTopics,
    ::testing::Values(AnswerCase{"elsewhere", "answers/me", true},
                      AnswerCase{"its_own_pin", "kq7/test/pin/5/set", false},
                      AnswerCase{"its_own_led", "kq7/test/led/set", false},
                      AnswerCase{"its_command_topic", "kq7/test/command", false},
                      AnswerCase{"its_status", "kq7/test/status", false},
                      AnswerCase{"its_reply", "kq7/test/reply", false},
                      AnswerCase{"its_state", "kq7/test/pin/5", false},
                      AnswerCase{"another_boards_pin", "kq7/lab/pin/5/set", false},
                      AnswerCase{"the_prefix_alone", "kq7/", false},
                      AnswerCase{"discovery", "homeassistant/switch/kq7_test/led/config", false},
                      AnswerCase{"a_topic_named_kq7", "kq7", true},
                      AnswerCase{"kq7_one_level_down", "me/kq7/test/pin/5/set", true},
                      AnswerCase{"an_empty_first_level", "/kq7/test/pin/5/set", true},
                      AnswerCase{"another_case", "KQ7/test/pin/5/set", true}),
    [](const auto &info) { return std::string(info.param.what); });

// kq7d tells the broker, on every connection, the largest message it takes: a command of 4096
// bytes with its topic and properties, within 16 KiB. The broker drops larger ones rather than
// send them, and the requests after them still come.
TEST_F(Bridged, MessagesTooLargeAreLeftWithTheBrokerOnEveryConnection) {
    start_sim({"--check", "7"});
    start_daemon();
    auto send = [&] {
        MqttPeer sender(broker->port(), {"answers/#"});
        sender.publish_many(30, base + "command", std::string(100000, 'x'), "answers/large");
        sender.publish(base + "command", std::string(12000, 'x'), "answers/within");
        sender.publish(base + "command", "check", "answers/check");
        ASSERT_TRUE(sender.wait_for("answers/check", "7")) << log();
        EXPECT_TRUE(sender.on("answers/large").empty()) << sender.on("answers/large")[0].payload;
        auto within = sender.on("answers/within");
        ASSERT_EQ(within.size(), 1u) << log();
        EXPECT_EQ(within[0].payload, "error EINVAL: payload of 12000 bytes is longer than 4096");
    };
    send();
    peer.reset();
    broker->stop();
    std::this_thread::sleep_for(500ms);
    broker->start();
    peer = std::make_unique<MqttPeer>(broker->port(), std::vector<std::string>{"kq7/#"});
    ASSERT_TRUE(peer->wait_for(base + "status", "online", 30s)) << log();
    send(); // the reconnection told the broker too
}

// The peak of a process's resident memory since it was last reset, and the reset: kB.
long status_kb(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    ADD_FAILURE() << "no " << field << " for process " << pid;
    return 0;
}

struct FloodCase {
    const char *what;
    const char *topic;
    std::size_t payload_bytes;
    int messages;
    std::size_t response_topic_bytes; // 0: no response topic
};

class Flood : public Bridged, public ::testing::WithParamInterface<FloodCase> {};

// Messages that arrive while the board is busy wait in kq7d, whatever their size: what it keeps
// of them is bounded (4 MiB of waiting requests, of a refused one only its answer, and the
// broker told to send nothing larger than 16 KiB). Each case would hold 50 to 300 MB if kept
// whole. The bound, 16 MiB over kq7d's resident memory before the flood, is four times the
// queue's and leaves room for the allocator's slack and libmosquitto's buffers.
TEST_P(Flood, WhileTheBoardIsBusyKq7dsMemoryStaysBounded) {
    const FloodCase &c = GetParam();
    // A broker that holds a whole flood for kq7d rather than drop what is beyond 1000 queued.
    peer.reset();
    broker = std::make_unique<Broker>(
        std::vector<std::string>{"allow_anonymous true", "max_queued_messages 0"});
    peer = std::make_unique<MqttPeer>(broker->port(),
                                      std::vector<std::string>{base + "status", base + "reply"});
    start_sim();
    start_daemon({"--timeout", "60000"});           // which a request's pauses may take
    peer->publish(base + "command", "sleep 60000"); // the board busy throughout
    const pid_t pid = daemon->pid();
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; // the peak reset
    const long before = status_kb(pid, "VmRSS");

    MqttPeer flooder(broker->port(), {});
    flooder.publish_many(c.messages, base + c.topic, std::string(c.payload_bytes, 'x'),
                         std::string(c.response_topic_bytes, 'r'), "id");
    // Then small requests until one is refused at once: the queue is full, and kq7d has taken
    // in every message before it.
    MqttPeer filler(broker->port(), {"flood/full"});
    bool full = false;
    for (int sent = 0; sent < 60000 && !full; sent += 2000) {
        filler.publish_many(2000, base + "led/set", "1", "flood/full");
        full = filler.wait_for([](const Received &r) { return r.topic == "flood/full"; }, 300ms)
                   .has_value();
    }
    ASSERT_TRUE(full) << log();
    auto refusal = filler.wait_for([](const Received &r) { return r.topic == "flood/full"; });
    EXPECT_NE(refusal->payload.find("too many requests waiting"), std::string::npos)
        << refusal->payload;
    for (const Received &r : peer->on(base + "reply"))
        ASSERT_NE(r.payload, "ok") << "the board was not busy throughout";

    const long grown = status_kb(pid, "VmHWM") - before;
    std::cout << c.what << ": kq7d grew by " << grown << " kB at most\n";
#ifndef __SANITIZE_ADDRESS__ // whose allocator keeps what is freed a while, and its shadow too
    EXPECT_LT(grown, 16 * 1024) << "kB; " << log();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, Flood,
    ::testing::Values(
        // Refused (a command is at most 4096 bytes), and beyond what the broker may send.
        FloodCase{"refused_megabytes", "command", 1 << 20, 300, 0},
        // Refused, each within the packet size, answered in its turn at a response topic.
        FloodCase{"refused_kilobytes", "command", 12000, 5000, 100},
        // Taken, each with a long response topic its answer needs.
        FloodCase{"long_response_topics", "led/set", 1, 5000, 10000}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(Bridged, BadPayloadsAreAnsweredOnReplyLoggedOnceAndSendNothing) {
    start_sim();
    start_daemon();
    const std::pair<std::string, std::string> bad[] = {
        {"pwm/set", "abc"},
        {"pwm/set", "abc"}, // again: answered again, not logged again
        {"pwm/set", "300"},
        {"pwm/9/set", "5"},
        {"pin/8/set", "1"},
        {"pin/x/set", "1"},
        {"pin/00/set", "1"},
        {"led/set", "2"},
        {"led/set", std::string(100, '1')},
        {"pwm/set", std::string("\x00\x01\xff", 3)},
        {"pwm/set", ""},
        {"command", std::string(5000, 'a')},
        {"command", "setled 1\nsetled 0"},
        {"command", "bogus 1"},
        {"command", "high 9"},
    };
    const char *answers[] = {
        "error EINVAL: pwm/set: 'abc' is not a number",
        "error EINVAL: pwm/set: 'abc' is not a number",
        "error EINVAL: pwm/set: pwm: duty 300 is out of range 0..255",
        "error EINVAL: pwm/9/set: pwm: channel 9 is out of range -1..7",
        "error EINVAL: pin/8/set: high: pin 8 is out of range 0..7",
        "error EINVAL: pin/x/set: 'x' is not a pin number",
        "error EINVAL: pin/00/set: '00' is not a pin number",
        "error EINVAL: led/set: '2' is not 0, 1, ON or OFF",
        "error EINVAL: led/set: payload of 100 bytes is longer than 32",
        "error EINVAL: pwm/set: payload is binary, not text",
        "error EINVAL: pwm/set: payload is empty",
        "error EINVAL: payload of 5000 bytes is longer than 4096",
        "error EINVAL: payload is binary, not text",
        "error EINVAL: unknown command 'bogus'",
        "error EINVAL: high: pin 9 is out of range 0..7",
    };
    for (const auto &[topic, payload] : bad)
        peer->publish(base + topic, payload);
    peer->publish(base + "led/set", "ON"); // the one good message
    ASSERT_TRUE(peer->wait_for(base + "led", "ON")) << log();
    EXPECT_EQ(trace_when({"0d"}), std::vector<std::string>{"0d"});

    auto replies = peer->on(base + "reply");
    ASSERT_EQ(replies.size(), std::size(answers));
    for (std::size_t i = 0; i < replies.size(); ++i) // in the order of the requests
        EXPECT_EQ(replies[i].payload.rfind(answers[i], 0), 0u) << replies[i].payload;

    std::string logged = log();
    auto count = [&](const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = logged.find(what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(count("refused a message on kq7/test/pwm/set:"), 1u) << logged;
    EXPECT_EQ(count("refused a message on kq7/test/command:"), 1u) << logged;
    EXPECT_EQ(count("refused a message on kq7/test/pin/x/set:"), 1u) << logged;
    EXPECT_EQ(peer->on(base + "pin/00").size(), 0u);   // no state for a pin spelt otherwise
    EXPECT_EQ(logged.find('\x01'), std::string::npos); // no payload's bytes in the log

    // Once a topic takes a message again, its next refusal is logged again.
    peer->publish(base + "pwm/set", "10");
    ASSERT_TRUE(peer->wait_for(base + "pwm", "10"));
    peer->publish(base + "pwm/set", "x");
    ASSERT_TRUE(peer->wait_for(base + "reply", "error EINVAL: pwm/set: 'x' is not a number"));
    // The answer may come out before the log's line is written: wait for it a while.
    auto until = std::chrono::steady_clock::now() + 5s;
    do {
        logged = log();
    } while (count("refused a message on kq7/test/pwm/set:") < 2 &&
             std::chrono::steady_clock::now() < until && (std::this_thread::sleep_for(10ms), true));
    EXPECT_EQ(count("refused a message on kq7/test/pwm/set:"), 2u) << logged;
}

TEST_F(Bridged, PollsPublishReadingsWhenTheyChange) {
    start_sim({"--a2d", "3=517", "--counter", "300"});
    start_daemon({"--poll", "a2d/3=20ms", "--poll", "pins=20ms", "--poll", "counter=20ms"});
    ASSERT_TRUE(peer->wait_for(base + "a2d/3", "517")) << log();
    ASSERT_TRUE(peer->wait_for(base + "counter", "300"));
    ASSERT_TRUE(peer->wait_for(base + "pins", "0"));
    peer->publish(base + "command", "setpins 5");
    ASSERT_TRUE(peer->wait_for(base + "pins", "5"));
    // Many readings taken, each published once: the values did not change again.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto polled = [&] {
        std::size_t n = 0;
        for (const std::string &b : trace())
            n += b == "36";
        return n;
    };
    while (polled() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(polled(), 20u);
    EXPECT_EQ(known(base + "a2d/3").size(), 1u);
    EXPECT_EQ(known(base + "counter").size(), 1u);
    auto pins = known(base + "pins");
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1].payload, "5");
    // Retained: a late client gets the last reading.
    MqttPeer late(broker->port(), {base + "pins"});
    auto last = late.wait_for([&](const Received &r) { return r.topic == base + "pins"; });
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, "5");
    EXPECT_TRUE(last->retained);
}

TEST_F(Bridged, PollAlwaysPublishesEveryReading) {
    start_sim({"--a2d", "3=517"});
    start_daemon({"--poll", "a2d/3=20ms", "--poll-always"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (known(base + "a2d/3").size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto readings = known(base + "a2d/3"); // after None, if it was published before the first
    ASSERT_GE(readings.size(), 5u) << log();
    for (const Received &r : readings)
        EXPECT_EQ(r.payload, "517");
}

TEST_F(Bridged, StatusIsOnlineAndTheWillSaysOfflineWhenKq7dIsKilled) {
    start_sim();
    start_daemon();
    auto online = peer->on(base + "status");
    ASSERT_FALSE(online.empty());
    daemon->signal(SIGKILL);
    daemon->wait_for(5s);
    ASSERT_TRUE(peer->wait_for(base + "status", "offline"));
    MqttPeer late(broker->port(), {base + "status"});
    auto status = late.wait_for([&](const Received &r) { return r.topic == base + "status"; });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "offline");
    EXPECT_TRUE(status->retained);
}

TEST_F(Bridged, StoppedKq7dLeavesStatusOffline) {
    start_sim();
    start_daemon();
    daemon->signal(SIGTERM);
    auto status = daemon->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << log();
    EXPECT_TRUE(peer->wait_for(base + "status", "offline"));
}

TEST_F(Bridged, ABrokerThatRestartsIsReconnectedAndResubscribed) {
    start_sim();
    start_daemon();
    peer->publish(base + "pwm/set", "100");
    ASSERT_TRUE(peer->wait_for(base + "pwm", "100"));
    peer.reset();
    broker->stop(); // a broker without persistence: what it retained is gone with it
    std::this_thread::sleep_for(500ms);
    broker->start();
    peer = std::make_unique<MqttPeer>(broker->port(), std::vector<std::string>{"kq7/#"});
    ASSERT_TRUE(peer->wait_for(base + "status", "online", 30s)) << log();
    // The states are published again, and the subscriptions are back.
    EXPECT_TRUE(peer->wait_for(base + "pwm", "100"));
    peer->publish(base + "led/set", "1");
    std::vector<std::string> expected = {"06 80", "54 b2", "0d"};
    EXPECT_EQ(trace_when(expected), expected) << log();
    std::string logged = log();
    EXPECT_NE(logged.find("lost the connection"), std::string::npos) << logged;
    // Said once: not again as the reason for the next attempt.
    EXPECT_EQ(logged.find("The connection was lost; retrying"), std::string::npos) << logged;
}

TEST_F(Bridged, ABrokerNotThereAtTheStartIsWaitedFor) {
    start_sim();
    peer.reset();
    broker->stop();
    launch_daemon();
    std::this_thread::sleep_for(1500ms); // a failed attempt or two
    broker->start();
    peer = std::make_unique<MqttPeer>(broker->port(), std::vector<std::string>{"kq7/#"});
    ASSERT_TRUE(peer->wait_for(base + "status", "online", 30s)) << log();
    peer->publish(base + "led/set", "1");
    EXPECT_TRUE(trace_has({"0d"})) << log();
    std::string logged = log();
    std::size_t said = logged.find("Connection refused; retrying");
    ASSERT_NE(said, std::string::npos) << logged;
    EXPECT_EQ(logged.find("Connection refused", said + 1), std::string::npos) << logged; // once
}

TEST_F(Bridged, ABoardThatGoesAwayMakesTheStatusOfflineUntilItIsBack) {
    start_sim();
    start_daemon({"--poll", "pins=50ms"}); // the polls notice the line's loss
    sim.reset();                           // the simulator killed: the line hangs up
    ASSERT_TRUE(peer->wait_for(base + "status", "offline")) << log();
    start_sim();
    auto status = peer->wait_until(
        base + "status",
        [](const std::vector<Received> &s) {
            return s.size() >= 3 && s.back().payload == "online";
        },
        20s);
    ASSERT_EQ(status.size(), 3u) << log(); // online, offline, online
    peer->publish(base + "led/set", "1");
    EXPECT_TRUE(trace_has({"0d"})) << log();
}

TEST_F(Bridged, DiscoveryAnnouncesTheBoardToHomeAssistant) {
    start_sim();
    MqttPeer assistant(broker->port(), {"homeassistant/#"});
    start_daemon({"--ha-discovery", "--poll", "a2d/3=1s", "--pin", "7=output"});
    ASSERT_TRUE(assistant.wait_for(
        [](const Received &r) { return r.topic == "homeassistant/sensor/kq7_test/a2d3/config"; }));
    auto light = assistant.on("homeassistant/light/kq7_test/pwm/config");
    ASSERT_EQ(light.size(), 1u);
    auto config = nlohmann::json::parse(light[0].payload);
    // Home Assistant drives the light as it would: a brightness on its command topic.
    peer->publish(config.at("brightness_command_topic").get<std::string>(), "128");
    EXPECT_TRUE(trace_has({"06 80", "54 c0"}));
    ASSERT_TRUE(peer->wait_for(config.at("brightness_state_topic").get<std::string>(), "128"));

    MqttPeer later(broker->port(), {"homeassistant/#"});
    auto sw = later.wait_until("homeassistant/switch/kq7_test/pin7/config",
                               [](const std::vector<Received> &r) { return !r.empty(); });
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_TRUE(sw[0].retained);
    auto pin = nlohmann::json::parse(sw[0].payload);
    EXPECT_EQ(pin.at("command_topic"), "kq7/test/pin/7/set");
    EXPECT_EQ(pin.at("availability_topic"), "kq7/test/status");
    // The other pins are announced as the board's tris has them: inputs, at the simulator's
    // start; no switch is left of them.
    auto input = later.wait_until("homeassistant/binary_sensor/kq7_test/pin6/config",
                                  [](const std::vector<Received> &r) { return !r.empty(); });
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(input[0].payload).at("state_topic"), "kq7/test/pin/6");
    EXPECT_TRUE(later.on("homeassistant/switch/kq7_test/pin6/config").empty());
    EXPECT_TRUE(later.on("homeassistant/binary_sensor/kq7_test/pin7/config").empty());
}

// The pins' kinds follow the board: a socket client's settris makes pins 0..3 outputs, and
// Home Assistant is told at once (a switch each, the binary sensor's config emptied); a
// resetall makes them inputs again. Pin 7, fixed by --pin, is never announced again; pins 4..6,
// whose direction did not change, neither.
TEST_F(Bridged, APinsDirectionChangedByAnyClientIsAnnouncedAgain) {
    start_sim();
    MqttPeer assistant(broker->port(), {"homeassistant/#"});
    std::vector<std::string> options = {"--ha-discovery", "--pin", "7=output"};
#ifdef KQ7_TEST_HTTP
    options.insert(options.end(), {"--http", "127.0.0.1:0"});
#endif
    start_daemon(options);
    const std::string at = "homeassistant/";
    auto config_of = [&](const std::string &component, int pin) {
        return at + component + "/kq7_test/pin" + std::to_string(pin) + "/config";
    };
    // Everything is announced as the board is at start: every pin an input but 7.
    auto first = assistant.wait_until(config_of("binary_sensor", 0),
                                      [](const std::vector<Received> &r) { return !r.empty(); });
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(first[0].payload.empty());
#ifdef KQ7_TEST_HTTP
    // The page's address is where Home Assistant sends its user to configure the board.
    const std::string serving = "serving the page on ";
    std::string text = log();
    std::size_t from = text.find(serving);
    ASSERT_NE(from, std::string::npos) << text;
    from += serving.size();
    const std::string url = text.substr(from, text.find('\n', from) - from);
    EXPECT_EQ(nlohmann::json::parse(first[0].payload).at("device").at("configuration_url"), url);
#endif
    auto count = [&](const std::string &topic) { return assistant.on(topic).size(); };
    const std::size_t before7 = count(config_of("switch", 7)),
                      before5 = count(config_of("binary_sensor", 5));

    DaemonClient client(folder + "/kq7d.sock");
    ASSERT_EQ(client.ask("settris 240"), "ok"); // 0xF0: pins 0..3 outputs
    for (int pin = 0; pin < 4; ++pin) {
        SCOPED_TRACE(pin);
        auto sw =
            assistant.wait_until(config_of("switch", pin), [](const std::vector<Received> &r) {
                return !r.empty() && !r.back().payload.empty();
            });
        ASSERT_FALSE(sw.empty()) << log();
        auto config = nlohmann::json::parse(sw.back().payload);
        EXPECT_EQ(config.at("command_topic"), "kq7/test/pin/" + std::to_string(pin) + "/set");
        EXPECT_EQ(config.at("default_entity_id"), "switch.kq7_test_pin" + std::to_string(pin));
        auto cleared = assistant.wait_until(config_of("binary_sensor", pin),
                                            [](const std::vector<Received> &r) {
                                                return r.size() >= 2 && r.back().payload.empty();
                                            });
        ASSERT_GE(cleared.size(), 2u);
        EXPECT_EQ(cleared.back().payload, "");
    }
    // The switch works as one: the pin drives what it is set to.
    peer->publish(base + "pin/2/set", "ON");
    ASSERT_TRUE(peer->wait_for(base + "pin/2", "ON")) << log();

    ASSERT_EQ(client.ask("resetall"), "ok"); // every pin an input
    for (int pin = 0; pin < 4; ++pin) {
        SCOPED_TRACE(pin);
        auto input = assistant.wait_until(config_of("binary_sensor", pin),
                                          [](const std::vector<Received> &r) {
                                              return r.size() >= 3 && !r.back().payload.empty();
                                          });
        ASSERT_GE(input.size(), 3u) << log();
        EXPECT_EQ(nlohmann::json::parse(input.back().payload).at("state_topic"),
                  "kq7/test/pin/" + std::to_string(pin));
        auto gone =
            assistant.wait_until(config_of("switch", pin), [](const std::vector<Received> &r) {
                return r.size() >= 2 && r.back().payload.empty();
            });
        ASSERT_GE(gone.size(), 2u);
    }
    EXPECT_EQ(count(config_of("switch", 7)), before7);        // fixed by --pin
    EXPECT_EQ(count(config_of("binary_sensor", 5)), before5); // still an input: not again

    // What a Home Assistant that starts now finds retained (the messages above came live, their
    // retain flag not shown to a subscriber already there): the board as it is.
    MqttPeer later(broker->port(), {"homeassistant/#", "nothing/here"});
    for (int pin = 0; pin < 4; ++pin) {
        auto input = later.on(config_of("binary_sensor", pin));
        ASSERT_FALSE(input.empty()) << pin;
        EXPECT_FALSE(input[0].payload.empty()) << pin;
        EXPECT_TRUE(later.on(config_of("switch", pin)).empty()) << pin;
    }
    EXPECT_FALSE(later.on(config_of("switch", 7)).empty());
}

// Home Assistant's light as it drives the bridge: a brightness (1..255) on the light's
// brightness command topic, the state and brightness it then shows read back from the state
// topics as its templates read them. The least brightness keeps the light on, even on the main
// output, whose command drops the duty's bit 0; what is shown is what the board got.
TEST_F(Bridged, BrightnessRoundTripsKeepTheLightOnAndShowTheBoardsDuty) {
    struct Trip {
        const char *light; // the config's id
        int brightness;
        int shown;        // the brightness shown after, the board's duty
        const char *sent; // the encoding case of what goes on the line
    };
    const Trip trips[] = {
        {"pwm", 1, 2, "pwm -1 2 0"},       {"pwm", 2, 2, "pwm -1 2 0"},
        {"pwm", 254, 254, "pwm -1 254 0"}, {"pwm", 255, 254, "pwm -1 255 0"},
        {"pwm0", 1, 1, "pwm 0 1 0"},       {"pwm0", 2, 2, "pwm 0 2 0"},
        {"pwm0", 254, 254, "pwm 0 254 0"}, {"pwm0", 255, 255, "pwm 0 255 0"},
    };
    auto bytes_of = [](const std::string &command) {
        for (const EncodingCase &c : encoding_cases())
            if (c.command == command)
                return c.bytes;
        ADD_FAILURE() << "no encoding case " << command;
        return std::string();
    };
    auto traced = [&] {
        std::string all;
        for (const std::string &bytes : trace())
            all += (all.empty() ? "" : " ") + bytes;
        return all;
    };
    start_sim();
    MqttPeer assistant(broker->port(), {"homeassistant/#"});
    start_daemon({"--ha-discovery"});
    for (const Trip &t : trips) {
        SCOPED_TRACE(std::string(t.light) + " " + std::to_string(t.brightness));
        auto configs =
            assistant.wait_until(std::string("homeassistant/light/kq7_test/") + t.light + "/config",
                                 [](const std::vector<Received> &r) { return !r.empty(); });
        ASSERT_FALSE(configs.empty());
        auto config = nlohmann::json::parse(configs.back().payload);
        ASSERT_EQ(config.at("brightness_scale"), 255);
        std::string state_topic = config.at("brightness_state_topic");
        std::string before = traced();
        peer->publish(config.at("brightness_command_topic"), std::to_string(t.brightness));
        // The command on the line, then the state it leaves: a state that did not change (2
        // after 1 on the main output) is not published again, the retained one stays.
        std::string expected = (before.empty() ? "" : before + " ") + bytes_of(t.sent);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (traced() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(traced(), expected) << log();
        auto last = [&] {
            auto states = known(state_topic);
            return states.empty() ? std::string() : states.back().payload;
        };
        deadline = std::chrono::steady_clock::now() + 5s;
        while (last() != std::to_string(t.shown) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        const std::string state = last();
        ASSERT_FALSE(state.empty()) << log();
        // As the light's templates read it: on when the duty is above 0, the duty the brightness.
        EXPECT_GT(std::stoi(state), 0) << "the light shows off";
        EXPECT_EQ(std::stoi(state), t.shown);
        EXPECT_EQ(config.at("state_topic"), state_topic);
    }
}

// The board's true state, whoever changes it: after each request, by each way into kq7d, the
// bridge's retained states equal what the board has. The pins are checked against the board
// itself (gettris and getpins through the socket: an output's topic is the level it drives, an
// input's the level read on it); the LED and the duties, which the board cannot be asked for,
// against what each request set.
TEST_F(Bridged, EveryPathsRequestLeavesTheRetainedStatesAsTheBoardIs) {
    struct Step {
        const char *path;
        const char *request; // a topic's payload, a request line, or a library call's words
        std::map<std::string, std::string> states; // what it leaves (besides the pins)
    };
    const Step steps[] = {
        {"led/set", "ON", {{"led", "ON"}}},
        {"command", "setled 0 pwm -1 100 0", {{"led", "OFF"}, {"pwm", "100"}}},
        {"socket", "pwm 3 77 0 settris 0xf0 high 1", {{"pwm/3", "77"}}},
        {"library", "setled 1, pwm -1 201, low 1", {{"led", "ON"}, {"pwm", "200"}}},
        {"pin/2/set", "ON", {}},
        {"pwm/5/set", "9", {{"pwm/5", "9"}}},
        {"socket", "setpins 0x0c toggle 3", {}},
        // Every channel too (below), all pins inputs.
        {"command", "resetall", {{"led", "OFF"}, {"pwm", "0"}}},
    };
    start_sim();
    start_daemon({"--poll", "pins=20ms"});
    DaemonClient socket(folder + "/kq7d.sock");
    kq7_options options{};
    options.timeout_ms = 5000;
    kq7_board *library = kq7_open((folder + "/kq7d.sock").c_str(), &options);
    ASSERT_NE(library, nullptr) << std::strerror(errno);

    // Nothing is known of the LED and the duties at start: unknown, never a guess.
    std::map<std::string, std::string> want = {{"led", "None"}, {"pwm", "None"}};
    for (int channel = 0; channel < 8; ++channel)
        want["pwm/" + std::to_string(channel)] = "None";
    auto last_of = [&](const std::string &topic) {
        auto all = peer->on(base + topic);
        return all.empty() ? std::string("<none>") : all.back().payload;
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.path) + ": " + step.request);
        const std::string path = step.path;
        if (path == "socket") {
            EXPECT_EQ(socket.ask(step.request), "ok");
        } else if (path == "library") {
            EXPECT_EQ(kq7_setled(library, 1), 0);
            EXPECT_EQ(kq7_pwm(library, -1, 201, 0), 0);
            EXPECT_EQ(kq7_low(library, 1), 0);
        } else {
            std::size_t replies = peer->on(base + "reply").size();
            peer->publish(base + path, step.request);
            // A set topic has no answer: a command after it, which the bridge takes in order,
            // tells when it has run, so that the socket's look at the board comes after it.
            if (path != "command")
                peer->publish(base + "command", "check");
            auto r = peer->wait_until(base + "reply", [&](const std::vector<Received> &all) {
                return all.size() > replies;
            });
            ASSERT_GT(r.size(), replies);
            EXPECT_EQ(r.back().payload, path == "command" ? "ok" : "0");
        }
        for (const auto &[topic, payload] : step.states)
            want[topic] = payload;
        if (std::string(step.request) == "resetall")
            for (int channel = 0; channel < 8; ++channel)
                want["pwm/" + std::to_string(channel)] = "0";
        // The board as it is now: the order of the socket keeps this after the request.
        std::string board = socket.ask("gettris getpins");
        int tris = 0, pins = 0;
        ASSERT_EQ(std::sscanf(board.c_str(), "%d %d", &tris, &pins), 2) << board;
        std::map<std::string, std::string> expected = want;
        for (int pin = 0; pin < 8; ++pin)
            expected["pin/" + std::to_string(pin)] = pins >> pin & 1 ? "ON" : "OFF";
        auto deadline = std::chrono::steady_clock::now() + 5s;
        auto matches = [&] {
            for (const auto &[topic, payload] : expected)
                if (last_of(topic) != payload)
                    return false;
            return true;
        };
        while (!matches() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        for (const auto &[topic, payload] : expected)
            EXPECT_EQ(last_of(topic), payload) << topic << " (tris " << tris << ")";
        // Retained as they are: a client that comes now is told the same.
        MqttPeer late(broker->port(), {base + "#", "nothing/here"});
        for (const auto &[topic, payload] : expected) {
            auto got = late.on(base + topic);
            ASSERT_FALSE(got.empty()) << topic;
            EXPECT_TRUE(got[0].retained) << topic;
            EXPECT_EQ(got[0].payload, payload) << topic;
        }
    }
    kq7_close(library);
}

// A reading the bridge polls and a local client watches is polled once for both: the client is
// told the value the bridge's poll read, with no poll of its own on the line.
TEST_F(Bridged, ABridgePollAndASocketWatchShareOnePoll) {
    start_sim({"--a2d", "3=517"});
    start_daemon({"--poll", "a2d/3=1min"});
    ASSERT_TRUE(peer->wait_for(base + "a2d/3", "517")) << log();
    DaemonClient client(folder + "/kq7d.sock");
    EXPECT_EQ(client.ask("watch a2d/3 1min"), "ok");
    EXPECT_EQ(client.line(), "event a2d/3 517");
    EXPECT_EQ(client.ask("check"), "0"); // after all before it on the line
    std::size_t polls = 0;
    for (const std::string &bytes : trace())
        polls += bytes == "36";
    EXPECT_EQ(polls, 1u);
}

// A restart with fewer polls and no discovery of a channel: what the earlier run left retained
// and this one no longer publishes is cleared, not left shown as live and frozen; what it still
// publishes is replaced.
TEST_F(Bridged, ARestartClearsWhatAnEarlierRunLeftRetained) {
    start_sim({"--a2d", "3=517", "--a2d", "5=12", "--counter", "300"});
    start_daemon({"--ha-discovery", "--poll", "a2d/3=20ms", "--poll", "a2d/5=20ms", "--poll",
                  "counter=20ms", "--pin", "6=output"});
    ASSERT_TRUE(peer->wait_for(base + "a2d/5", "12")) << log();
    ASSERT_TRUE(peer->wait_for(base + "counter", "300"));
    peer->publish(base + "led/set", "ON");
    ASSERT_TRUE(peer->wait_for(base + "led", "ON"));
    const std::string configs = "homeassistant/sensor/kq7_test/";
    {
        MqttPeer assistant(broker->port(), {"homeassistant/#"});
        ASSERT_TRUE(assistant.wait_for([&](const Received &r) {
            return r.topic == configs + "counter/config" && !r.payload.empty();
        }));
    }
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait_for(10s));

    MqttPeer watcher(broker->port(), {"homeassistant/#", base + "#"});
    start_daemon({"--ha-discovery", "--poll", "a2d/3=20ms"});
    for (const std::string &topic :
         {configs + "a2d5/config", configs + "counter/config", base + "a2d/5", base + "counter"})
        EXPECT_TRUE(watcher.wait_for(topic, "")) << topic << " was not cleared\n" << log();
    ASSERT_TRUE(watcher.wait_for(base + "a2d/3", "517"));
    // The LED: nothing says what it is after a restart, so it is unknown, not the old ON.
    ASSERT_TRUE(watcher.wait_for(base + "led", "None"));

    // The broker sends a subscription's retained messages before it acknowledges the next
    // subscription: once the last is acknowledged, late has them all.
    MqttPeer late(broker->port(), {"homeassistant/#", base + "#", "nothing/here"});
    EXPECT_TRUE(late.on(configs + "a2d5/config").empty());
    EXPECT_TRUE(late.on(configs + "counter/config").empty());
    EXPECT_TRUE(late.on(base + "a2d/5").empty());
    EXPECT_TRUE(late.on(base + "counter").empty());
    // Pin 6 is an input now (the board's tris): its switch is gone, a binary sensor in its place.
    EXPECT_TRUE(late.on("homeassistant/switch/kq7_test/pin6/config").empty());
    // (Each kept config and state may come twice: retained, and published again.)
    EXPECT_FALSE(late.on("homeassistant/binary_sensor/kq7_test/pin6/config").empty());
    EXPECT_FALSE(late.on(configs + "a2d3/config").empty());
    auto led = late.on(base + "led");
    ASSERT_FALSE(led.empty());
    EXPECT_EQ(led[0].payload, "None");
}

// A broker that lets in only known users, with their passwords in its own file.
TEST(MqttPassword, ThePasswordFileLetsKq7dIn) {
    std::string folder = temp_folder();
    chmod(folder.c_str(), 0755); // the broker drops root for a user of its own
    std::string passwords = folder + "/passwords";
    Result made = run({KQ7_MOSQUITTO_PASSWD_PATH, "-c", "-b", passwords, "kq7d", "s3cret-pw"});
    ASSERT_EQ(made.status.code, 0) << made.err;
    chmod(passwords.c_str(), 0644);
    Broker broker({"allow_anonymous false", "password_file " + passwords});
    MqttPeer peer(broker.port(), {"kq7/#"}, "kq7d", "s3cret-pw");
    SimProcess sim;

    auto daemon_with = [&](const std::string &password) {
        std::string file = folder + "/kq7d-password";
        std::ofstream(file) << password << "\n";
        chmod(file.c_str(), 0600);
        return std::make_unique<Process>(std::vector<std::string>{
            KQ7D_PATH, "--socket", folder + "/kq7d.sock", "--mqtt", broker.url(), "--mqtt-name",
            "test", "--mqtt-user", "kq7d", "--mqtt-password-file", file, sim.path});
    };

    auto wrong = daemon_with("not-it");
    auto refused = std::chrono::steady_clock::now() + 10s;
    while (logged(*wrong).find("refused the connection") == std::string::npos &&
           std::chrono::steady_clock::now() < refused)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(logged(*wrong).find("refused the connection"), std::string::npos) << logged(*wrong);
    EXPECT_FALSE(peer.wait_for("kq7/test/status", "online", 500ms));
    wrong->signal(SIGTERM);
    wrong->wait_for(10s);
    EXPECT_EQ(logged(*wrong).find("not-it"), std::string::npos); // never in the log

    auto right = daemon_with("s3cret-pw");
    EXPECT_TRUE(peer.wait_for("kq7/test/status", "online")) << logged(*right);
    right->signal(SIGTERM);
    right->wait_for(10s);
    EXPECT_EQ(logged(*right).find("s3cret-pw"), std::string::npos);
    std::system(("rm -rf '" + folder + "'").c_str());
}

// mqtts://: a broker whose certificate is signed by an authority the test makes, which kq7d
// trusts through --mqtt-cafile (and, without it, does not).
TEST(MqttTls, TheBrokersCertificateIsCheckedAgainstTheCafile) {
    std::string folder = temp_folder();
    chmod(folder.c_str(), 0755); // the broker drops root for a user of its own
    auto sh = [&](const std::string &command) {
        Result r = run({"/bin/sh", "-c", "cd '" + folder + "' && " + command});
        ASSERT_EQ(r.status.code, 0) << command << ": " << r.err;
    };
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
       "-subj /CN=kq7-test-authority");
    sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
       "-subj /CN=127.0.0.1");
    sh("printf 'subjectAltName=IP:127.0.0.1\n' > san && openssl x509 -req -in server.csr "
       "-CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san");
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
       "-subj /CN=someone-else");
    sh("chmod 0644 *");
    Broker broker({"allow_anonymous true", "cafile " + folder + "/ca.pem",
                   "certfile " + folder + "/server.pem", "keyfile " + folder + "/server.key"});
    MqttPeer peer(broker.port(), {"kq7/#"}, "", "", folder + "/ca.pem");
    SimProcess sim({"--trace", folder + "/trace"});
    std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
    auto daemon_trusting = [&](const std::string &cafile) {
        return std::make_unique<Process>(
            std::vector<std::string>{KQ7D_PATH, "--socket", folder + "/kq7d.sock", "--mqtt", url,
                                     "--mqtt-name", "test", "--mqtt-cafile", cafile, sim.path});
    };

    auto stranger = daemon_trusting(folder + "/other.pem");
    auto launched = std::chrono::steady_clock::now();
    EXPECT_FALSE(peer.wait_for("kq7/test/status", "online", 1s)) << logged(*stranger);
    EXPECT_NE(logged(*stranger).find("certificate verify failed"), std::string::npos)
        << logged(*stranger);
    // Three attempts (at 0, 1 and 3 s), one line: the reason, said once.
    std::this_thread::sleep_until(launched + 3500ms);
    std::size_t lines = 0;
    for (const std::string &line : split(logged(*stranger), '\n'))
        lines += line.find("kq7d: mqtt:") == 0;
    EXPECT_EQ(lines, 1u) << logged(*stranger);
    stranger->signal(SIGTERM);
    stranger->wait_for(10s);

    auto trusting = daemon_trusting(folder + "/ca.pem");
    ASSERT_TRUE(peer.wait_for("kq7/test/status", "online")) << logged(*trusting);
    peer.publish("kq7/test/led/set", "ON");
    EXPECT_TRUE(peer.wait_for("kq7/test/led", "ON")) << logged(*trusting);
    trusting.reset();
    std::system(("rm -rf '" + folder + "'").c_str());
}

// A password file kq7d cannot or should not use stops it at once, saying why.
TEST(MqttPassword, AFileItCannotUseStopsKq7dAtOnce) {
    std::string folder = temp_folder();
    std::string readable = folder + "/everyone-reads";
    std::ofstream(readable) << "s3cret-pw\n";
    chmod(readable.c_str(), 0644);
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/pw", "/nonexistent/pw: No such file or directory"},
        {folder, folder + ": is a directory"},
        {readable, readable + ": is readable by every user (mode 0644)"},
    };
    SimProcess sim;
    for (const auto &[file, message] : cases) {
        Result r =
            run({KQ7D_PATH, "--socket", folder + "/kq7d.sock", "--mqtt", "mqtt://127.0.0.1:1",
                 "--mqtt-user", "u", "--mqtt-password-file", file, sim.path});
        EXPECT_TRUE(r.status.exited) << file;
        EXPECT_EQ(r.status.code, 1) << file;
        EXPECT_NE(r.err.find("--mqtt-password-file: " + message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << r.err;
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

// With --ha-discovery a name must be fit for Home Assistant's ids as it is: lab.1 would make
// the ids of lab_1.
TEST(MqttDiscovery, ANameTheIdsCannotHoldStopsKq7dAtOnce) {
    SimProcess sim;
    Result r = run({KQ7D_PATH, "--socket", "/tmp/kq7-never.sock", "--mqtt", "mqtt://127.0.0.1:1",
                    "--mqtt-name", "lab.1", "--ha-discovery", sim.path});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2) << r.err;
    EXPECT_NE(r.err.find("--ha-discovery: the name 'lab.1' may hold only"), std::string::npos)
        << r.err;
}

} // namespace
