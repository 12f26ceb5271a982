// SPDX-License-Identifier: MIT
// kq7d as a real process between real clients and kq7sim: answers under load, whole lines,
// the limits, the board's failures, the end on a signal, the socket itself.

#include "daemon.h"
#include "known_commands.h"
#include "sim_process.h"
#include "usage_error.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7d-case-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The trace after kq7d's own reads at start (gettris, getpins), which come before any
    // request.
    std::string trace() const {
        std::ifstream in(dir + "/trace");
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        for (const char *start : {"gettris ", "getpins "})
            if (text.rfind(start, 0) == 0)
                text.erase(0, text.find('\n') + 1);
        return text;
    }
    std::string dir;
};

std::string n(int v) { return std::to_string(v); }

// Clients at once, each on its own EEPROM addresses or A/D channel, each write and read a
// request of its own: every answer must be the client's, none another's.
TEST_F(Daemon, ClientsAtOnceEachGetTheirOwnAnswers) {
    std::vector<std::string> options;
    for (int ch = 0; ch < 8; ++ch)
        options.insert(options.end(), {"--a2d", n(ch) + "=" + n(100 * ch + 7)});
    SimProcess sim(options);
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    constexpr int clients = 8, rounds = 300;
    std::vector<int> wrong(clients, 0);
    std::vector<std::string> first_wrong(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            DaemonClient client(d.socket_path());
            for (int i = 0; i < rounds; ++i) {
                std::string expected, got;
                if (c % 2 == 0) {
                    int addr = 1000 * c + i, value = (c * 37 + i * 11) & 0xFF;
                    got = client.ask("writeee " + n(addr) + " " + n(value));
                    expected = "ok";
                    if (got == expected) {
                        got = client.ask("readee " + n(addr));
                        expected = n(value);
                    }
                } else {
                    got = client.ask("a2d " + n(c));
                    expected = n(100 * c + 7);
                }
                if (got != expected && wrong[c]++ == 0)
                    first_wrong[c] = "round " + n(i) + ": '" + got + "', not '" + expected + "'";
            }
        });
    for (auto &t : threads)
        t.join();
    for (int c = 0; c < clients; ++c)
        EXPECT_EQ(wrong[c], 0) << "client " << c << ": " << first_wrong[c];
}

// Every client writes its own value to the same address and reads it back on one line: only a
// line run whole, with no other client's command inside it, gives each its own value back.
TEST_F(Daemon, ALineOfCommandsIsNeverSplit) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&, c] {
            DaemonClient client(d.socket_path());
            for (int i = 0; i < 200; ++i) {
                int value = (c * 64 + i) & 0xFF;
                std::string got = client.ask("writeee 500 " + n(value) + " readee 500 gettris");
                wrong[c] += got != n(value) + " 255";
            }
        });
    for (auto &t : threads)
        t.join();
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(wrong[c], 0) << "client " << c;
}

// A pause inside a line holds the board for that line: another client's command waits for the
// line's end rather than slipping into the pause.
TEST_F(Daemon, APauseInALineKeepsTheLineWhole) {
    SimProcess sim({"--trace", dir + "/trace"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient pulse(d.socket_path()), other(d.socket_path());
    pulse.send("setled 1 sleep 200 setled 0\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(other.ask("gettris"), "255");
    EXPECT_EQ(pulse.line(), "ok");
    for (int i = 0; i < 100 && split(trace(), '\n').size() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    auto lines = split(trace(), '\n');
    ASSERT_EQ(lines.size(), 3u) << trace();
    EXPECT_EQ(lines[0].rfind("led on", 0), 0u) << trace();
    EXPECT_EQ(lines[1].rfind("led off", 0), 0u) << trace();
    EXPECT_EQ(lines[2].rfind("gettris", 0), 0u) << trace();
}

// A line that does not check out is answered with kq7ctl's message, and none of it, not even
// the good commands before the bad one, reaches the board.
TEST_F(Daemon, ABadLineSendsNothing) {
    SimProcess sim({"--trace", dir + "/trace"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    const std::pair<std::string, std::string> cases[] = {
        {"high 9", "error EINVAL: high: pin 9 is out of range 0..7"},
        {"setled 1 high 9", "error EINVAL: high: pin 9 is out of range 0..7"},
        {"setled 1 blink 2",
         "error EINVAL: unknown command 'blink'; known commands: " + known_commands()},
        {"setled 1 pwm -1", "error EINVAL: pwm: missing duty (pwm CHANNEL DUTY [ARG])"},
        {"setled 1 toggle 1 2", "error EINVAL: toggle: extra operand '2'"},
        {"writeee 70000 1", "error EINVAL: writeee: addr 70000 is out of range 0..65535"},
        {"setcounter 3 0", "error EINVAL: setcounter: scale 3 is not one of 1, 2, 4 or 8"},
        {"sleep 2001", "error EINVAL: sleep: at most 2000 ms in a request to kq7d (its --timeout)"},
    };
    for (auto &[line, answer] : cases)
        EXPECT_EQ(client.ask(line), answer) << line;
    EXPECT_EQ(client.ask("  # a line with no command"), "ok");
    EXPECT_EQ(trace(), "");
    EXPECT_EQ(client.ask("setled 1"), "ok"); // and the trace does show what is sent
    for (int i = 0; i < 100 && trace().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(trace().find("led on"), std::string::npos) << trace();
    EXPECT_EQ(split(trace(), '\n').size(), 1u) << trace();
}

// A control character inside a line (a NUL byte, a tab, a CR) is refused, as kq7ctl's scripts
// refuse it, rather than read as a space ("a2d\0 0" is no "a2d 0"); so is a deadline field that
// is not one. Nothing reaches the board, and a line after it is served as usual.
TEST_F(Daemon, AControlCharacterOrABadDeadlineIsRefused) {
    SimProcess sim({"--trace", dir + "/trace"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a2d\0 0", 6), "error EINVAL: control character 0x00 at byte 4 of the "
                                    "request: a request is one line of text"},
        {"setled 1\ta2d 0", "error EINVAL: control character 0x09 at byte 9 of the request: a "
                            "request is one line of text"},
        {"setled\r1", "error EINVAL: control character 0x0d at byte 7 of the request: a request "
                      "is one line of text"},
        {"@1000 setled 1\x7f", "error EINVAL: control character 0x7f at byte 9 of the request: "
                               "a request is one line of text"},
        {"@0 setled 1", "error EINVAL: the request's deadline field is not @MS with MS "
                        "1..86400000 (milliseconds) and a space"},
        {"@x setled 1", "error EINVAL: the request's deadline field is not @MS with MS "
                        "1..86400000 (milliseconds) and a space"},
        {"@86400001 setled 1", "error EINVAL: the request's deadline field is not @MS with MS "
                               "1..86400000 (milliseconds) and a space"},
    };
    for (auto &[line, answer] : cases)
        EXPECT_EQ(client.ask(line), answer) << line;
    EXPECT_EQ(trace(), "");
    EXPECT_EQ(client.ask("@5000 a2d 0"), "0"); // a deadline field that is one
    EXPECT_EQ(client.ask("setled 1\r"), "ok"); // CR LF ends a line
}

// A request that waits in kq7d's queue past its caller's deadline is answered, to whoever still
// reads, without reaching the board; the requests around it run as ever.
TEST_F(Daemon, ARequestWhoseCallerGaveUpIsNeverSent) {
    SimProcess sim({"--silent", "--trace", dir + "/trace"});
    DaemonProcess d(sim.path, {"--timeout", "600"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient busy(d.socket_path()), hurried(d.socket_path()), after(d.socket_path());
    ASSERT_TRUE(busy.send("a2d 1\n")); // holds the board 600 ms: the board is silent
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(hurried.send("@200 a2d 3\n"));
    ASSERT_TRUE(after.send("@5000 setled 1\n"));
    EXPECT_EQ(busy.line().value_or("<none>").rfind("error ETIMEDOUT: no reply", 0), 0u);
    EXPECT_EQ(hurried.line().value_or("<none>"),
              "error ETIMEDOUT: not sent to the board: its caller had given up waiting before "
              "its turn came");
    EXPECT_EQ(after.line().value_or("<none>"), "ok");
    // "ok" means the bytes have left the host; the simulator writes its trace as it decodes.
    for (int i = 0; i < 100 && trace().find("led on") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    std::string sent = trace();
    EXPECT_NE(sent.find("a2d channel 1"), std::string::npos) << sent;
    EXPECT_NE(sent.find("led on"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("a2d channel 3"), std::string::npos) << sent;
}

// Pauses that outlast what the caller still waits are not begun; a line without a deadline
// pauses as before.
TEST_F(Daemon, PausesLongerThanTheCallersWaitAreNotBegun) {
    SimProcess sim({"--trace", dir + "/trace"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    auto start = std::chrono::steady_clock::now();
    std::string answer = client.ask("@300 setled 1 sleep 500 setled 0");
    // How long it still waits is as kq7d counts it when the request's turn comes: under 270 ms.
    EXPECT_EQ(answer.rfind("error ETIMEDOUT: not sent to the board: its pauses (500 ms) outlast "
                           "the ",
                           0),
              0u)
        << answer;
    EXPECT_NE(answer.find(" ms its caller still waits"), std::string::npos) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(trace().find("led"), std::string::npos) << trace();
    EXPECT_EQ(client.ask("setled 1 sleep 100 setled 0"), "ok");
}

TEST_F(Daemon, ALineLongerThan4KiBDropsThatClientOnly) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient other(d.socket_path());
    EXPECT_EQ(other.ask("check"), "0");

    DaemonClient longest(d.socket_path());
    std::string line = "check" + std::string(4096 - 5, ' '); // 4096 bytes: the most there may be
    EXPECT_EQ(longest.ask(line), "0");

    DaemonClient too_long(d.socket_path());
    EXPECT_EQ(too_long.ask(line + " "), "error EMSGSIZE: request longer than 4096 bytes");
    EXPECT_TRUE(too_long.closed_within(5s));

    // Without a newline at all: refused as soon as it passes the limit.
    DaemonClient endless(d.socket_path());
    endless.send(std::string(5000, ' '));
    EXPECT_EQ(endless.line(), "error EMSGSIZE: request longer than 4096 bytes");
    EXPECT_TRUE(endless.closed_within(5s));

    EXPECT_EQ(other.ask("check"), "0");
    EXPECT_EQ(longest.ask("check"), "0");
    EXPECT_TRUE(d.logged("dropped: a request longer than 4096 bytes"));
}

TEST_F(Daemon, AtMost64ClientsAndTheNextIsToldWhy) {
    SimProcess sim;
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    std::vector<std::unique_ptr<DaemonClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<DaemonClient>(d.socket_path()));
        ASSERT_EQ(clients.back()->ask("check"), "0") << "client " << i;
    }
    for (int extra = 0; extra < 2; ++extra) {
        DaemonClient refused(d.socket_path());
        EXPECT_EQ(refused.line(), "error EBUSY: too many clients (at most 64); try again later");
        EXPECT_TRUE(refused.closed_within(5s));
    }
    EXPECT_EQ(clients.front()->ask("check"), "0");
    clients.pop_back();
    // A place is free once the daemon has seen the departure, on its own time.
    std::string got;
    for (int i = 0; i < 100 && got != "0"; ++i, std::this_thread::sleep_for(10ms)) {
        DaemonClient welcome(d.socket_path());
        got = welcome.ask("check");
    }
    EXPECT_EQ(got, "0");
    EXPECT_EQ(d.count_in_log("refusing clients"), 1u) << d.process().err(); // no flood
}

// A client that sends and never reads: its answers pile up until it is dropped, while another
// client goes on being answered.
TEST_F(Daemon, AClientThatStopsReadingIsDropped) {
    SimProcess sim({"--a2d", "1=321"});
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient other(d.socket_path());
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        DaemonClient deaf(d.socket_path());
        std::string line;
        while (line.size() < 4000)
            line += "gettris ";
        line += "\n";
        auto until = std::chrono::steady_clock::now() + 60s;
        while (deaf.send(line) && std::chrono::steady_clock::now() < until) {
        }
        flooding = false;
    });
    int answered = 0, wrong = 0;
    while (flooding) {
        std::string got = other.ask("a2d 1");
        ++answered;
        wrong += got != "321";
    }
    flood.join();
    EXPECT_EQ(wrong, 0) << "of " << answered;
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(d.logged("dropped: it does not read its answers"));
    EXPECT_EQ(other.ask("a2d 1"), "321");
}

// A silent board: the query's client gets an error after the timeout, the line stays up, and
// the daemon goes on serving.
TEST_F(Daemon, ASilentBoardIsAnErrorAndTheDaemonGoesOn) {
    SimProcess sim({"--silent", "--trace", dir + "/trace"});
    DaemonProcess d(sim.path, {"--timeout", "200"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ask("a2d 0"),
              "error ETIMEDOUT: no reply from the controller on " + sim.path + " within 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(client.ask("setled 1 gettris"),
              "error ETIMEDOUT: no reply from the controller on " + sim.path + " within 200 ms");
    EXPECT_EQ(client.ask("setled 0"), "ok");
    EXPECT_EQ(d.count_in_log("lost"), 0u) << d.process().err();
    for (int i = 0; i < 100 && trace().find("led off") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(trace().find("led off"), std::string::npos) << trace();
}

// The board's line goes (the simulator killed, its port's name gone as a pulled adapter's is)
// and comes back on the same name: errors meanwhile, then service again, each change logged once.
TEST_F(Daemon, ABoardThatGoesAndComesBackIsServedAgain) {
    std::string link = dir + "/ttyKQ7";
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
    DaemonProcess d(link);
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient a(d.socket_path()), b(d.socket_path());
    EXPECT_EQ(a.ask("check"), "0");
    sim->process->signal(SIGKILL);
    sim->process->wait_for(10s);
    sim.reset();
    unlink(link.c_str());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.ask("check").rfind("error E", 0), 0u);
        EXPECT_EQ(b.ask("a2d 2").rfind("error E", 0), 0u);
    }
    EXPECT_TRUE(d.logged("lost the board"));

    SimProcess again({"--link", link, "--check", "5"});
    std::string got;
    for (int i = 0; i < 200 && got != "5"; ++i, std::this_thread::sleep_for(20ms))
        got = a.ask("check");
    EXPECT_EQ(got, "5");
    EXPECT_EQ(b.ask("check"), "5");
    EXPECT_EQ(d.count_in_log("lost the board"), 1u) << d.process().err();
    EXPECT_EQ(d.count_in_log("the board is back"), 1u) << d.process().err();
}

TEST_F(Daemon, WithoutReopenALostBoardEndsTheDaemon) {
    std::string link = dir + "/ttyKQ7";
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
    DaemonProcess d(link, {"--no-reopen"});
    ASSERT_TRUE(d.ready()) << d.process().err();
    DaemonClient client(d.socket_path());
    sim.reset(); // killed
    EXPECT_EQ(client.ask("check").rfind("error E", 0), 0u);
    auto status = d.process().wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
}

// SIGTERM: the request under way is answered, the one queued behind it told, the port's
// settings put back, the socket removed, status 0.
TEST_F(Daemon, TerminateFinishesRestoresAndRemoves) {
    SimProcess sim({"--reply-delay", "300", "--a2d", "0=99"});
    int line = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    struct termios before, during, after;
    ASSERT_EQ(tcgetattr(line, &before), 0);
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    ASSERT_EQ(tcgetattr(line, &during), 0);
    EXPECT_TRUE(during.c_cflag & CRTSCTS); // the daemon's settings, which must not stay

    DaemonClient first(d.socket_path()), second(d.socket_path());
    first.send("a2d 0\n");
    std::this_thread::sleep_for(100ms); // under way: its reply is held 300 ms
    second.send("a2d 0\n");
    std::this_thread::sleep_for(50ms);
    d.process().signal(SIGTERM);
    EXPECT_EQ(first.line(), "99");
    EXPECT_EQ(second.line(), "error ESHUTDOWN: kq7d is stopping");
    EXPECT_TRUE(first.closed_within(5s));
    auto status = d.process().wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << d.process().err();
    EXPECT_FALSE(std::filesystem::exists(d.socket_path()));
    ASSERT_EQ(tcgetattr(line, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(line);
}

TEST_F(Daemon, TheSocketIs0660AndBelongsToThePortsGroup) {
    SimProcess sim;
    const gid_t group = 20; // dialout on Debian; any group but the daemon's own shows the point
    if (chown(sim.path.c_str(), static_cast<uid_t>(-1), group) != 0)
        GTEST_SKIP() << "cannot give the test's port to group " << group << " (not root)";
    DaemonProcess d(sim.path);
    ASSERT_TRUE(d.ready()) << d.process().err();
    struct stat st;
    ASSERT_EQ(stat(d.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
}

// What is at the socket's path already: a dead daemon's socket is replaced, a live daemon's
// and anything that is not a socket are left alone (status 1); a port another daemon holds
// is refused as busy.
TEST_F(Daemon, ASocketPathIsTakenOverOnlyFromTheDead) {
    SimProcess sim, other_sim;
    std::string path = dir + "/board.sock";
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(fd); // as a daemon killed with -9 leaves it: a socket file nobody listens on
    }
    DaemonProcess d(sim.path, {}, path);
    ASSERT_TRUE(d.ready()) << d.process().err();

    Result second = run({KQ7D_PATH, "--socket", path, other_sim.path}, {}, 10s);
    EXPECT_EQ(second.status.code, 1);
    EXPECT_EQ(second.err, "kq7d: " + path + ": another kq7d is serving this socket\n");
    DaemonClient client(path);
    EXPECT_EQ(client.ask("check"), "0"); // the first daemon's socket is still its own

    Result same_port = run({KQ7D_PATH, "--socket", dir + "/other.sock", sim.path}, {}, 10s);
    EXPECT_EQ(same_port.status.code, 1);
    EXPECT_EQ(same_port.err, "kq7d: " + sim.path + ": Device or resource busy\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/other.sock"));

    Result on_a_socket = run({KQ7D_PATH, "--socket", dir + "/other.sock", path}, {}, 10s);
    EXPECT_EQ(on_a_socket.status.code, 2);
    EXPECT_EQ(on_a_socket.err.rfind("kq7d: " + path + " is a kq7d socket, not a board's port\n", 0),
              0u)
        << on_a_socket.err;

    std::string file = dir + "/notes.txt";
    std::ofstream(file) << "keep";
    Result not_socket = run({KQ7D_PATH, "--socket", file, other_sim.path}, {}, 10s);
    EXPECT_EQ(not_socket.status.code, 1);
    EXPECT_EQ(not_socket.err, "kq7d: " + file + ": exists and is not a socket; not replacing it\n");
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

using BadLine = UsageError;

class DaemonOptions : public ::testing::TestWithParam<BadLine> {};

TEST_P(DaemonOptions, AreRefusedWithStatusTwo) { EXPECT_TRUE(refuses(KQ7D_PATH, GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Kq7d, DaemonOptions,
    ::testing::Values(BadLine{"no_port", {}, "missing PORT"},
                      BadLine{"two_ports", {"/dev/a", "/dev/b"}, "unexpected argument '/dev/b'"},
                      BadLine{"zero_timeout",
                              {"--timeout", "0", "/dev/a"},
                              "--timeout: '0' is not a number of milliseconds in 1..600000"},
                      BadLine{"timeout_not_a_number",
                              {"--timeout", "2s", "/dev/a"},
                              "--timeout: '2s' is not a number of milliseconds in 1..600000"},
                      BadLine{"check_tris_too_long",
                              {"--check-tris", "3600001", "/dev/a"},
                              "--check-tris: '3600001' is not a number of milliseconds in "
                              "0..3600000"},
                      BadLine{"no_value", {"/dev/a", "--socket"}, "--socket needs a value"},
                      BadLine{"unknown", {"--mystery", "/dev/a"}, "unknown option '--mystery'"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
