// SPDX-License-Identifier: MIT
// kq7d on a broker that others use too: a real mosquitto on 127.0.0.1 (and a bridged pair),
// kq7sim with its trace, kq7d as a process, and clients of the test's that do what a careless
// or hostile user of the broker may: plant retained requests, overwrite kq7d's retained topics,
// connect with kq7d's client id, flood the bridge.

#include "bridged_board.h"
#include "broker.h"
#include "daemon.h"
#include "kq7.h"
#include "mqtt_paths.h"
#include "mqtt_peer.h"
#include "test_paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string base = "kq7/test/";

// Another user's client, with an id of its choosing (kq7d's, for a takeover): MQTT 5, connected
// from construction (the broker's acknowledgement waited for) until disconnect() or destruction.
class Intruder {
  public:
    Intruder(int port, const std::string &id) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(
            mosq_, [](mosquitto *, void *self, int rc, int, const mosquitto_property *) {
                static_cast<Intruder *>(self)->note(rc == 0 ? 1 : -1);
            });
        mosquitto_publish_v5_callback_set(
            mosq_, [](mosquitto *, void *self, int, int, const mosquitto_property *) {
                static_cast<Intruder *>(self)->note(0);
            });
        if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the intruder cannot connect");
        mosquitto_loop_start(mosq_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return connected_ != 0; }) || connected_ < 0)
            throw std::runtime_error("the broker did not take the intruder");
    }
    ~Intruder() {
        disconnect();
        mosquitto_loop_stop(mosq_, false); // its thread ends with the disconnection
        mosquitto_destroy(mosq_);
    }
    // QoS 1, waited for.
    void publish(const std::string &topic, const std::string &payload, bool retain) {
        std::unique_lock<std::mutex> lock(mutex_);
        int expected = published_ + 1;
        lock.unlock();
        mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain, nullptr);
        lock.lock();
        changed_.wait_for(lock, 10s, [&] { return published_ >= expected; });
    }
    void disconnect() {
        if (!disconnected_)
            mosquitto_disconnect(mosq_);
        disconnected_ = true;
    }

  private:
    void note(int what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (what == 0)
            ++published_;
        else
            connected_ = what;
        changed_.notify_all();
    }
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connected_ = 0; // 1 accepted, -1 refused
    int published_ = 0;
    bool disconnected_ = false;
};

void publish_retained(int port, const std::string &topic, const std::string &payload) {
    Intruder(port, "").publish(topic, payload, true);
}

// What the broker holds retained on topic now ("" for nothing).
std::string held(int port, const std::string &topic) {
    MqttPeer peer(port, {topic});
    auto got = peer.wait_for([&](const Received &r) { return r.topic == topic; }, 500ms);
    return got && got->retained ? got->payload : "";
}

// The trace's commands after kq7d's own reads at start (gettris, getpins).
std::vector<std::string> requests_on_line(const BridgedBoard &board) {
    std::vector<std::string> bytes = board.trace();
    if (bytes.size() >= 2 && bytes[0] == "56" && bytes[1] == "57")
        bytes.erase(bytes.begin(), bytes.begin() + 2);
    return bytes;
}

// A command answered through the broker, as any caller's: its answer, "" for none in time.
std::string ask(MqttPeer &peer, const std::string &line, const std::string &who,
                std::chrono::milliseconds timeout = 5s) {
    static std::atomic<int> asked{0};
    const std::string id = std::to_string(++asked);
    peer.publish(base + "command", line, "answers/" + who, id);
    auto got = peer.wait_for(
        [&](const Received &r) { return r.topic == "answers/" + who && r.correlation == id; },
        timeout);
    return got ? got->payload : "";
}

} // namespace

// A request kept retained on the broker is never applied: not when kq7d connects (its first
// connection, and after it was knocked off and came back), however long ago it was sent. The
// trace holds only the live requests that follow.
struct PlantedCase {
    const char *what;
    const char *topic;
    const char *payload;
};

class RetainedRequest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(RetainedRequest, IsNeverAppliedOnAnyConnection) {
    const PlantedCase &c = GetParam();
    Broker broker;
    publish_retained(broker.port(), base + c.topic, c.payload);
    ASSERT_EQ(held(broker.port(), base + c.topic), c.payload); // planted
    BridgedBoard board(broker, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    MqttPeer peer(broker.port(), {"answers/#"});
    EXPECT_EQ(ask(peer, "gettris", "me"), "255");
    EXPECT_EQ(requests_on_line(board), std::vector<std::string>{"56"});

    // Knocked off and back: a new connection, its subscriptions new.
    Intruder(broker.port(), "kq7d-test").disconnect();
    ASSERT_TRUE(board.daemon().logged("another client connected with the id kq7d-test"));
    ASSERT_TRUE(board.daemon().logged("connected to", 10s));
    ASSERT_TRUE(wait_for_status(broker.port(), "test", "online"));
    EXPECT_EQ(ask(peer, "gettris", "me", 10s), "255");
    EXPECT_EQ(requests_on_line(board), (std::vector<std::string>{"56", "56"}))
        << board.daemon().process().err();
}

INSTANTIATE_TEST_SUITE_P(SharedBroker, RetainedRequest,
                         ::testing::Values(PlantedCase{"command", "command", "setpins 0x3c"},
                                           PlantedCase{"led", "led/set", "ON"},
                                           PlantedCase{"pwm", "pwm/set", "200"},
                                           PlantedCase{"pin", "pin/3/set", "1"}),
                         [](const auto &info) { return std::string(info.param.what); });

// Someone else's publication on kq7d's status or a state topic (a stray publish, a bridge's
// late will) is put right at once: the broker holds kq7d's again, and says so to everyone
// subscribed, and the log says which topic and what came.
struct OverwriteCase {
    const char *what;
    const char *topic;
    const char *payload; // what another client publishes there, retained
    bool polled = false; // kq7d's first reading replaces the None it starts with there
};

class Overwritten : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(Overwritten, IsPutRightAtOnce) {
    const OverwriteCase &c = GetParam();
    Broker broker;
    BridgedBoard board(broker, "test", {}, {"--poll", "a2d/3=100ms"});
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    const std::string topic = base + c.topic;
    // What kq7d must put back is what it holds when the overwrite comes: a polled reading's
    // first value is waited for, so that it is not the None that the poll replaces meanwhile
    // (kq7d rightly puts back the reading then, not the None it held before).
    if (c.polled) {
        ASSERT_TRUE(
            MqttPeer(broker.port(), {topic})
                .wait_for(
                    [&](const Received &r) { return r.topic == topic && r.payload != "None"; }, 5s))
            << board.daemon().process().err();
    }
    const std::string ours = held(broker.port(), topic);
    ASSERT_NE(ours, c.payload);
    MqttPeer watcher(broker.port(), {topic});
    watcher.wait_for([&](const Received &r) { return r.topic == topic; });

    publish_retained(broker.port(), topic, c.payload);
    auto seen = watcher.wait_until(
        topic,
        [&](const std::vector<Received> &r) {
            return r.size() >= 3 && r[r.size() - 2].payload == c.payload &&
                   r.back().payload == ours;
        },
        3s);
    ASSERT_GE(seen.size(), 3u) << board.daemon().process().err();
    EXPECT_EQ(seen.back().payload, ours);
    EXPECT_EQ(held(broker.port(), topic), ours);
    EXPECT_TRUE(board.daemon().logged("another client published '" + std::string(c.payload) +
                                      "' on " + topic))
        << board.daemon().process().err();
}

INSTANTIATE_TEST_SUITE_P(SharedBroker, Overwritten,
                         ::testing::Values(OverwriteCase{"status_offline", "status", "offline"},
                                           OverwriteCase{"status_emptied", "status", ""},
                                           OverwriteCase{"led", "led", "ON"},
                                           OverwriteCase{"pin", "pin/3", "ON"},
                                           OverwriteCase{"channel", "pwm/2", "77"},
                                           OverwriteCase{"polled_reading", "a2d/3", "5", true}),
                         [](const auto &info) { return std::string(info.param.what); });

// A client that overwrites the status again and again is not fought in a loop: the repairs come
// less and less often (and the status is kq7d's once it stops).
TEST(SharedBroker, AnInsistentOverwriteIsPutRightLessAndLessOften) {
    Broker broker;
    BridgedBoard board(broker, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    const std::string topic = base + "status";
    MqttPeer watcher(broker.port(), {topic});
    Intruder intruder(broker.port(), "");
    for (int i = 0; i < 20; ++i) {
        intruder.publish(topic, "offline", true);
        std::this_thread::sleep_for(100ms);
    }
    auto repairs = [&] {
        auto all = watcher.on(topic);
        return std::count_if(all.begin(), all.end(),
                             [](const Received &r) { return r.payload == "online"; });
    };
    auto during = repairs();
    EXPECT_LE(during, 6) << "repairs of 20 overwrites in 2 s";
    EXPECT_TRUE(board.daemon().logged("is overwritten again and again"));
    ASSERT_TRUE(wait_for_status(broker.port(), "test", "online", 5s));
}

// A pair of bridged brokers: the board's (kq7d's) and a remote one, which the board's broker
// joins with mosquitto's bridge, both ways.
class BridgedPair : public ::testing::Test {
  protected:
    Broker remote;
    Broker local{{"allow_anonymous true", "connection remote",
                  "address 127.0.0.1:" + std::to_string(remote.port()),
                  "bridge_protocol_version mqttv50", "restart_timeout 1", "topic kq7/# both 1"}};
};

// What a remote client publishes on the status (a late will carried across the bridge) reaches
// kq7d's broker, and is put right on both.
TEST_F(BridgedPair, AStatusOverwrittenAcrossTheBridgeIsPutRight) {
    BridgedBoard board(local, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    ASSERT_TRUE(wait_for_status(remote.port(), "test", "online"));
    publish_retained(remote.port(), base + "status", "offline");
    EXPECT_TRUE(wait_for_status(local.port(), "test", "online", 3s));
    EXPECT_TRUE(wait_for_status(remote.port(), "test", "online", 3s));
    std::this_thread::sleep_for(1s); // the bridge's echoes settled
    EXPECT_EQ(held(local.port(), base + "status"), "online");
    EXPECT_EQ(held(remote.port(), base + "status"), "online");
}

// The board's broker restarted: kq7d comes back first and says online, then the bridge comes
// back and the remote broker's retained messages (the will it carried, "offline") come over.
// Both brokers say online once it has settled, and keep saying it.
TEST_F(BridgedPair, AfterTheBoardsBrokerRestartsBothSayOnline) {
    BridgedBoard board(local, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    ASSERT_TRUE(wait_for_status(remote.port(), "test", "online"));
    for (int round = 0; round < 2; ++round) {
        local.stop();
        std::this_thread::sleep_for(500ms);
        local.start();
        ASSERT_TRUE(wait_for_status(local.port(), "test", "online", 10s));
        std::this_thread::sleep_for(3s); // the bridge back, its retained messages across
        EXPECT_EQ(held(local.port(), base + "status"), "online") << "round " << round;
        EXPECT_EQ(held(remote.port(), base + "status"), "online") << "round " << round;
    }
}

// The remote broker, which keeps its retained messages on disk, comes back with the status it
// held when it stopped ("offline": kq7d had stopped), after kq7d came back meanwhile: the bridge
// reconnects and the remote's old "offline" comes over onto kq7d's broker, where kq7d serves.
// It is put right, on both.
TEST(SharedBroker, ARemoteBrokersOldOfflineAcrossTheBridgeIsPutRight) {
    char made[] = "/tmp/kq7-remote-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string keep = made;
    chmod(keep.c_str(), 0777); // the broker drops root for a user of its own
    Broker remote({"allow_anonymous true", "persistence true", "persistence_location " + keep + "/",
                   "autosave_interval 1"});
    Broker local({"allow_anonymous true", "connection remote",
                  "address 127.0.0.1:" + std::to_string(remote.port()),
                  "bridge_protocol_version mqttv50", "restart_timeout 1", "topic kq7/# both 1"});
    {
        BridgedBoard first(local, "test");
        ASSERT_TRUE(first.ready()) << first.daemon().process().err();
        ASSERT_TRUE(wait_for_status(remote.port(), "test", "online"));
    } // kq7d stops: offline, on both
    ASSERT_TRUE(wait_for_status(remote.port(), "test", "offline"));
    remote.stop(); // keeps "offline" on disk
    BridgedBoard again(local, "test");
    ASSERT_TRUE(again.ready()) << again.daemon().process().err();
    remote.start();
    ASSERT_TRUE(wait_for_status(remote.port(), "test", "online", 10s))
        << again.daemon().process().err();
    std::this_thread::sleep_for(2s); // the bridge's messages across, both ways
    EXPECT_EQ(held(local.port(), base + "status"), "online") << again.daemon().process().err();
    EXPECT_EQ(held(remote.port(), base + "status"), "online");
    std::error_code ignored;
    std::filesystem::remove_all(keep, ignored);
}

// A client that connects with kq7d's id takes kq7d's connection over (the broker allows it):
// kq7d says so in its log, comes back, and answers requests between the takeovers.
TEST(SharedBroker, ATakeoverIsLoggedAndRequestsAreAnsweredBetween) {
    Broker broker;
    BridgedBoard board(broker, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    MqttPeer peer(broker.port(), {"answers/#"});
    for (std::size_t round = 1; round <= 2; ++round) {
        Intruder(broker.port(), "kq7d-test").disconnect();
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (board.daemon().count_in_log("another client connected with the id kq7d-test") <
                   round &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(board.daemon().count_in_log("another client connected with the id kq7d-test"),
                  round)
            << board.daemon().process().err();
        ASSERT_TRUE(wait_for_status(broker.port(), "test", "online", 15s));
        EXPECT_EQ(ask(peer, "gettris", "me", 15s), "255") << "round " << round;
    }
}

// A client that takes the id back and again (a second kq7d of the same name, a client that
// reconnects at once) is not fought in a loop: kq7d says why, and waits longer each time before
// it takes the id back; it is back once the other has gone.
TEST(SharedBroker, ATakeoverLoopIsBackedOffFrom) {
    Broker broker;
    BridgedBoard board(broker, "test");
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    const std::size_t before = board.daemon().count_in_log("mqtt: connected to");
    for (auto until = std::chrono::steady_clock::now() + 8s;
         std::chrono::steady_clock::now() < until;) {
        Intruder intruder(broker.port(), "kq7d-test");
        std::this_thread::sleep_for(400ms);
    }
    std::size_t connections = board.daemon().count_in_log("mqtt: connected to") - before;
    EXPECT_LE(connections, 4u) << "connections in 8 s of takeovers\n"
                               << board.daemon().process().err();
    EXPECT_TRUE(board.daemon().logged("times in a row): another client connected with the id "
                                      "kq7d-test"))
        << board.daemon().process().err();
    EXPECT_TRUE(wait_for_status(broker.port(), "test", "online", 40s));
}

// One commander's flood of long requests delays another commander's request by a few of the
// flood's requests, not by all of them: the commanders take turns.
TEST(SharedBroker, OneCommandersFloodDelaysAnothersRequestByAFewOfIt) {
    Broker broker;
    BridgedBoard board(broker, "test", {}, {"--timeout", "10000"});
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    MqttPeer flooder(broker.port(), {"answers/flood"});
    MqttPeer other(broker.port(), {"answers/other"});
    flooder.publish_many(20, base + "command", "sleep 200", "answers/flood", "f");
    other.publish(base + "command", "gettris", "answers/other", "o");
    auto answer = other.wait_for("answers/other", "255", 20s);
    ASSERT_TRUE(answer) << board.daemon().process().err();
    std::size_t before = flooder.on("answers/flood").size();
    EXPECT_LE(before, 3u) << "of the flood's 20 requests answered before the other's one";
}

// doc/kq7d.md's recipe against the takeover: the kq7d's on a broker of their own, which ties each
// client's id to its user (use_username_as_clientid) and takes only the Pis' users, bridged to
// the broker everyone else uses. Nobody there can take kq7d's connection, whatever id they
// pick, and requests from there are served across the bridge.
TEST(Recipe, OnABrokerOfTheirOwnTheKq7dsCannotBeTakenOver) {
    char made[] = "/tmp/kq7-recipe-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string folder = made;
    chmod(folder.c_str(), 0755); // the broker drops root for a user of its own
    std::ofstream(folder + "/acl") << "user lab1\ntopic readwrite kq7/lab1/#\n"
                                      "topic write kq7-reply/#\n";
    std::ofstream(folder + "/passwd").close();
    Result made_user = run({KQ7_MOSQUITTO_PASSWD_PATH, "-b", folder + "/passwd", "lab1", "pw"});
    ASSERT_EQ(made_user.status.code, 0) << made_user.err;
    chmod((folder + "/passwd").c_str(), 0644);
    chmod((folder + "/acl").c_str(), 0644);
    std::ofstream(folder + "/lab1.pw") << "pw\n";
    chmod((folder + "/lab1.pw").c_str(), 0600);

    Broker shared; // everyone's: anonymous clients welcome
    Broker boards({"allow_anonymous false", "password_file " + folder + "/passwd",
                   "acl_file " + folder + "/acl", "use_username_as_clientid true",
                   "connection shared", "address 127.0.0.1:" + std::to_string(shared.port()),
                   "bridge_protocol_version mqttv50", "restart_timeout 1", "topic kq7/# both 1",
                   "topic kq7-reply/# both 1"});
    Process sim({KQ7SIM_PATH, "--link", folder + "/board"});
    ASSERT_TRUE(sim.read_line(20s)) << sim.err();
    DaemonProcess daemon(folder + "/board",
                         {"--mqtt", boards.url(), "--mqtt-name", "lab1", "--mqtt-user", "lab1",
                          "--mqtt-password-file", folder + "/lab1.pw"},
                         folder + "/kq7d.sock");
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    ASSERT_TRUE(wait_for_status(shared.port(), "lab1", "online")) << daemon.process().err();

    MqttPeer controller(shared.port(), {"kq7-reply/#"});
    for (const char *id : {"kq7d-lab1", "lab1"}) {
        Intruder intruder(shared.port(), id);
        std::this_thread::sleep_for(300ms);
        controller.publish("kq7/lab1/command", "gettris", std::string("kq7-reply/") + id, id);
        auto answer = controller.wait_for(
            [&](const Received &r) { return r.correlation == id && r.payload == "255"; });
        EXPECT_TRUE(answer) << id << "\n" << daemon.process().err();
    }
    // The library too, from the shared broker: its reply topic is its own there.
    Result ctl = run({KQ7CTL_PATH, shared.url() + "/lab1", "gettris"});
    EXPECT_EQ(ctl.status.code, 0) << ctl.err;
    EXPECT_EQ(ctl.out, "255\n");
    EXPECT_EQ(daemon.count_in_log("mqtt: connected to"), 1u) << daemon.process().err();
    EXPECT_EQ(daemon.count_in_log("closed"), 0u) << daemon.process().err();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A write whose answer did not come in time may have been applied, or may be yet: kq7d got it
// (through its socket, or the broker delivered it) and then stalled. The caller's error says
// that the outcome is unknown, in the library's detail and in kq7ctl's words, not that the board
// did not take it.
struct StalledCase {
    const char *what;
    bool through_broker;
};

class StalledKq7d : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledKq7d, ATimedOutWriteSaysItsOutcomeIsUnknown) {
    Broker broker;
    BridgedBoard board(broker, "test", {"--check", "1"});
    ASSERT_TRUE(board.ready()) << board.daemon().process().err();
    const std::string port = GetParam().through_broker ? board.url() : board.daemon().socket_path();
    kq7_options options = {};
    options.timeout_ms = 1000;
    kq7_board *b = kq7_open(port.c_str(), &options);
    ASSERT_TRUE(b) << kq7_error_detail();
    ASSERT_EQ(kq7_check(b), 1);

    // Stopped, not only sent SIGSTOP: until the signal's thread has run, kq7d's others serve on.
    ASSERT_TRUE(board.daemon().process().stop()) << board.daemon().process().err();
    errno = 0;
    EXPECT_EQ(kq7_setled(b, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const std::string detail = kq7_error_detail();
    Result ctl = run({KQ7CTL_PATH, "--timeout", "1", port, "setled", "0"});
    board.daemon().process().signal(SIGCONT);
    EXPECT_EQ(detail, "no answer in time: whether the board applied 'setled 1' is unknown");
    EXPECT_EQ(ctl.status.code, 1);
    EXPECT_EQ(ctl.err, "kq7ctl: " + port +
                           ": no answer in time: whether the board applied 'setled 0' is "
                           "unknown\n");
    // kq7d, going again, serves (and applies them, or drops those whose caller gave up).
    EXPECT_EQ(kq7_check(b), 1);
    kq7_close(b);
}

INSTANTIATE_TEST_SUITE_P(SharedBroker, StalledKq7d,
                         ::testing::Values(StalledCase{"socket", false},
                                           StalledCase{"broker", true}),
                         [](const auto &info) { return std::string(info.param.what); });
