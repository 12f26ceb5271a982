// SPDX-License-Identifier: MIT
// kq7sim's world side as real processes: its control socket changing what the board's queries
// answer (and refusing what it cannot do, changing nothing), clients that do not play along,
// kq7sim --send, the socket's place, the waves over time, and the trace of it all.

#include "kq7.h"
#include "process.h"
#include "sim_control.h"
#include "sim_process.h"
#include "test_paths.h"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/kq7-world-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        for (const std::string &f : made)
            unlink(at(f).c_str());
        rmdir(path.c_str());
    }
    std::string at(const std::string &name) {
        made.insert(name);
        return path + "/" + name;
    }
    std::string path;
    std::set<std::string> made;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the board's queries answer about its inputs.
struct Reading {
    int pins = 0;   // getpins
    int inputs = 0; // input on each pin, a bit each
    std::array<int, 8> a2d{};
    int counter = 0;
    bool operator==(const Reading &o) const {
        return pins == o.pins && inputs == o.inputs && a2d == o.a2d && counter == o.counter;
    }
};

std::ostream &operator<<(std::ostream &out, const Reading &r) {
    out << "pins " << r.pins << " inputs " << r.inputs << " a2d";
    for (int v : r.a2d)
        out << " " << v;
    return out << " counter " << r.counter;
}

Reading read_board() {
    Reading r;
    r.pins = kq7getpins();
    for (int pin = 0; pin < 8; ++pin)
        r.inputs |= (kq7input(pin) & 1) << pin;
    for (int ch = 0; ch < 8; ++ch)
        r.a2d[static_cast<std::size_t>(ch)] = kq7a2d(ch);
    r.counter = kq7counter();
    return r;
}

Reading reading(int pins, std::vector<std::pair<int, int>> a2d = {}, int counter = 0) {
    Reading r;
    r.pins = r.inputs = pins;
    for (auto [ch, v] : a2d)
        r.a2d[static_cast<std::size_t>(ch)] = v;
    r.counter = counter;
    return r;
}

// kq7sim with a control socket, the library's port open on it.
class World : public ::testing::Test {
  protected:
    void start(std::vector<std::string> options = {}) {
        control_path = dir.at("control");
        options.insert(options.begin(), {"--control", control_path});
        sim = std::make_unique<SimProcess>(options);
        ASSERT_EQ(kq7openport(sim->path.c_str()), 0) << sim->process->err();
    }
    void TearDown() override { kq7closeport(); }
    TempDir dir;
    std::string control_path;
    std::unique_ptr<SimProcess> sim;
};

struct ControlCase {
    const char *what;
    std::function<void()> host_before; // what the host does first
    std::vector<std::string> setup;    // requests that must be done before
    std::string request;
    std::string answer;
    std::function<void()> host_after; // what the host does after the request
    Reading expected;
};

class Control : public World, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Control, ChangesWhatTheQueriesAnswer) {
    const ControlCase &c = GetParam();
    start();
    SimControl control(control_path);
    ASSERT_TRUE(control.connected());
    if (c.host_before)
        c.host_before();
    for (const std::string &line : c.setup)
        ASSERT_EQ(control.ask(line), "ok") << line;
    EXPECT_EQ(control.ask(c.request), c.answer);
    if (c.host_after)
        c.host_after();
    EXPECT_EQ(read_board(), c.expected);
}

void nothing() {}

// What the setup of the refused requests leaves, and each refused request must leave as it was.
const std::vector<std::string> some_inputs = {"pin 1 1", "a2d 3 512", "counter 7"};
const Reading some_read = reading(0x02, {{3, 512}}, 7);

INSTANTIATE_TEST_SUITE_P(
    World, Control,
    ::testing::Values(
        ControlCase{"pin_drives_an_input", nothing, {}, "pin 2 1", "ok", nothing, reading(0x04)},
        ControlCase{"pin_low_beats_what_was_written",
                    [] { kq7high(2); },
                    {},
                    "pin 2 0",
                    "ok",
                    nothing,
                    reading(0x00)},
        ControlCase{"an_output_keeps_its_level",
                    [] { kq7settris(0xFB); },
                    {},
                    "pin 2 1",
                    "ok",
                    nothing,
                    reading(0x00)},
        ControlCase{"an_input_again_reads_the_outside",
                    [] { kq7settris(0xFB); },
                    {},
                    "pin 2 1",
                    "ok",
                    [] { kq7settris(0xFF); },
                    reading(0x04)},
        ControlCase{"released_reads_what_was_written",
                    [] { kq7high(2); },
                    {"pin 2 0"},
                    "pin 2 z",
                    "ok",
                    nothing,
                    reading(0x04)},
        ControlCase{"pins_drive_all_eight", nothing, {}, "pins 0x0f", "ok", nothing, reading(0x0F)},
        ControlCase{"pins_beside_outputs",
                    [] {
                        kq7settris(0xF0);
                        kq7setpins(0x05);
                    },
                    {},
                    "pins 0xaa",
                    "ok",
                    nothing,
                    reading(0xA5)},
        ControlCase{"pins_released", nothing, {"pins 0xff"}, "pins z", "ok", nothing, reading(0)},
        ControlCase{"a2d", nothing, {}, "a2d 3 512", "ok", nothing, reading(0, {{3, 512}})},
        ControlCase{
            "a2d_full_range", nothing, {}, "a2d 7 0xffff", "ok", nothing, reading(0, {{7, 65535}})},
        ControlCase{"counter", nothing, {}, "counter 100", "ok", nothing, reading(0, {}, 100)},
        ControlCase{"crlf", nothing, {}, "counter 5\r", "ok", nothing, reading(0, {}, 5)},
        ControlCase{"spaces_between_words",
                    nothing,
                    {},
                    "  a2d\t3   9 ",
                    "ok",
                    nothing,
                    reading(0, {{3, 9}})},
        // Refused: the answer says why, and nothing changes.
        ControlCase{"unknown", nothing, some_inputs, "led 1",
                    "error: unknown request 'led' (pin, pins, a2d, counter or reset)", nothing,
                    some_read},
        ControlCase{"empty", nothing, some_inputs, "", "error: empty request", nothing, some_read},
        ControlCase{"pin_out_of_range", nothing, some_inputs, "pin 8 1",
                    "error: pin: '8' is not a number in 0..7", nothing, some_read},
        ControlCase{"pin_level", nothing, some_inputs, "pin 1 2",
                    "error: pin 1: '2' is not 0, 1, z or square:PERIOD", nothing, some_read},
        ControlCase{"pin_sine", nothing, some_inputs, "pin 1 sine:100",
                    "error: pin 1: 'sine:100' is neither a value nor square:PERIOD[:LOW:HIGH]",
                    nothing, some_read},
        ControlCase{"pin_without_level", nothing, some_inputs, "pin 1",
                    "error: pin takes a pin and a level: pin N 0|1|z|square:PERIOD", nothing,
                    some_read},
        ControlCase{"pins_out_of_range", nothing, some_inputs, "pins 256",
                    "error: pins: '256' is not a number in 0..255 (or z)", nothing, some_read},
        ControlCase{"a2d_value", nothing, some_inputs, "a2d 3 65536",
                    "error: a2d 3: '65536' is not a number in 0..65535", nothing, some_read},
        ControlCase{"a2d_channel", nothing, some_inputs, "a2d 8 1",
                    "error: a2d: '8' is not a number in 0..7", nothing, some_read},
        ControlCase{"a2d_period", nothing, some_inputs, "a2d 3 sine:1:0:10",
                    "error: a2d 3: period '1' is not a number in 2..3600000", nothing, some_read},
        ControlCase{"a2d_wave_bound", nothing, some_inputs, "a2d 3 square:100:0:70000",
                    "error: a2d 3: '70000' is not a number in 0..65535", nothing, some_read},
        ControlCase{"a2d_wave_form", nothing, some_inputs, "a2d 3 square:100:5",
                    "error: a2d 3: 'square:100:5' is not square:PERIOD[:LOW:HIGH] or "
                    "sine:PERIOD[:MIN:MAX]",
                    nothing, some_read},
        ControlCase{"counter_two_values", nothing, some_inputs, "counter 5 6",
                    "error: counter takes a value: counter WORD", nothing, some_read},
        ControlCase{"counter_negative", nothing, some_inputs, "counter -1",
                    "error: counter: '-1' is not a number in 0..65535", nothing, some_read},
        ControlCase{"too_long", nothing, some_inputs, "counter 1" + std::string(2000, ' '),
                    "error: line too long (over 1024 bytes)", nothing, some_read}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(World, ClientsAreAnsweredEachInOrder) {
    start();
    SimControl a(control_path), b(control_path);
    ASSERT_TRUE(a.send("pin 0 1\nbogus\npin 1 1\ncoun")); // a line cut short, finished later
    EXPECT_EQ(a.answer(), "ok");
    EXPECT_EQ(a.answer(), "error: unknown request 'bogus' (pin, pins, a2d, counter or reset)");
    EXPECT_EQ(a.answer(), "ok");
    EXPECT_EQ(b.ask("a2d 0 5"), "ok");
    EXPECT_EQ(a.answer(200ms), std::nullopt);
    ASSERT_TRUE(a.send("ter 3\n"));
    EXPECT_EQ(a.answer(), "ok");
    EXPECT_EQ(read_board(), reading(0x03, {{0, 5}}, 3));
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A client that sends and never reads is held back, as the line holds back a host that reads no
// replies: it costs no memory, the board and other clients are served meanwhile, and once it
// reads it has an answer for every line it sent.
TEST_F(World, AClientThatReadsNothingIsHeldBack) {
    start();
    long before = resident_kib(sim->process->pid());
    SimControl greedy(control_path);
    fcntl(greedy.fd(), F_SETFL, fcntl(greedy.fd(), F_GETFL) | O_NONBLOCK);
    const std::string line = "pin 0 1\n";
    std::string chunk;
    for (int i = 0; i < 512; ++i)
        chunk += line;
    const std::size_t most = 64 * 1024 * 1024;
    std::size_t sent = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < most && std::chrono::steady_clock::now() - last_progress < 500ms) {
        ssize_t n = send(greedy.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_LT(sent, most) << "the simulator took every line without its answers being read";
    EXPECT_LT(resident_kib(sim->process->pid()) - before, 4096);

    SimControl other(control_path);
    EXPECT_EQ(other.ask("counter 2"), "ok");
    EXPECT_EQ(kq7counter(), 2);

    // Whole lines only were sent, as each chunk is lines and a short send's rest is sent now.
    std::size_t rest = (line.size() - sent % line.size()) % line.size();
    fcntl(greedy.fd(), F_SETFL, fcntl(greedy.fd(), F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(greedy.send(line.substr(line.size() - rest)));
    sent += rest;
    std::size_t answered = 0;
    while (auto answer = greedy.answer()) {
        ASSERT_EQ(*answer, "ok") << "answer " << answered;
        if (++answered == sent / line.size())
            break;
    }
    EXPECT_EQ(answered, sent / line.size());
    EXPECT_EQ(kq7input(0), 1);
}

// kq7sim --send: standard input's lines, each answer printed; the status says whether all were
// done.
TEST_F(World, SendPrintsEachAnswerAndFailsOnARefusal) {
    start();
    struct Case {
        std::string lines;
        int status;
        std::string out;
    };
    for (const Case &c : {Case{"pin 3 1\na2d 2 77\n", 0, "ok\nok\n"},
                          Case{"counter 9\npin 9 1\ncounter 10", 1,
                               "ok\nerror: pin: '9' is not a number in 0..7\nok\n"}}) {
        std::string input = dir.at("input");
        std::ofstream(input) << c.lines;
        int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        Descriptors d;
        d.in = in;
        Result r = run({KQ7SIM_PATH, "--send", control_path}, {}, 20s, d);
        close(in);
        EXPECT_EQ(r.status.code, c.status) << c.lines << r.err;
        EXPECT_EQ(r.out, c.out) << c.lines;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(read_board(), reading(0x08, {{2, 77}}, 10));

    Result r = run({KQ7SIM_PATH, "--send", dir.at("nobody")});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7sim: " + dir.at("nobody") + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// The socket's place: a socket left by a simulator that was killed is taken over, one that a
// simulator serves or any other file is left alone, and the socket goes at the end.
TEST(WorldSocket, TakesOnlyAPlaceNobodyServes) {
    TempDir dir;
    std::string path = dir.at("control");
    {
        SimProcess first({"--control", path});
        first.process->signal(SIGKILL);
        first.process->wait_for(10s);
    }
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "a killed simulator left no socket to test with";
    {
        SimProcess again({"--control", path});
        SimControl control(path);
        EXPECT_EQ(control.ask("counter 1"), "ok");

        Result second = run({KQ7SIM_PATH, "--control", path});
        EXPECT_EQ(second.status.code, 1);
        EXPECT_EQ(second.err, "kq7sim: " + path + ": another kq7sim is serving this socket\n");
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(control.ask("counter 2"), "ok"); // still the first one's

        again.process->signal(SIGTERM);
        auto status = again.process->wait_for(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket outlived the simulator";

    std::ofstream(path) << "notes";
    Result r = run({KQ7SIM_PATH, "--control", path});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "kq7sim: " + path + ": exists and is not a socket; not replacing it\n");
    EXPECT_EQ(read_file(path), "notes");
}

// What the queries answer over time, sampled often for a while: every value seen.
std::vector<int> sample(std::chrono::milliseconds how_long, const std::function<int()> &query) {
    std::vector<int> seen;
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        seen.push_back(query());
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

std::set<int> values(const std::vector<int> &samples) {
    return std::set<int>(samples.begin(), samples.end());
}

// reset: the board back at power-on behind the host's back, the line kept; what the outside
// drives stays driven. From kq7sim --send as from any client.
TEST_F(World, ResetPutsTheBoardAtPowerOnAndLeavesTheWorld) {
    start();
    SimControl control(control_path);
    ASSERT_EQ(control.ask("pin 4 1"), "ok");
    kq7settris(0xF0);
    kq7setpins(0x05);
    ASSERT_EQ(kq7gettris(), 0xF0);
    EXPECT_EQ(control.ask("reset now"), "error: reset takes nothing");
    EXPECT_EQ(kq7gettris(), 0xF0);
    std::string input = dir.at("requests");
    std::ofstream(input) << "reset\n";
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    Descriptors d;
    d.in = in;
    Result r = run({KQ7SIM_PATH, "--send", control_path}, {}, 20s, d);
    close(in);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(kq7gettris(), 0xFF);          // every pin an input,
    EXPECT_EQ(read_board(), reading(0x10)); // written low, pin 4 still driven
}

TEST_F(World, ASquareOnAnInputPinShowsBothLevelsButNotOnAnOutput) {
    start({"--pin", "2=square:200"});
    EXPECT_EQ(values(sample(600ms, [] { return kq7input(2); })), (std::set<int>{0, 1}));
    kq7settris(0xFB);
    kq7low(2);
    EXPECT_EQ(values(sample(300ms, [] { return kq7input(2); })), std::set<int>{0});
    kq7high(2);
    EXPECT_EQ(values(sample(300ms, [] { return kq7getpins(); })), std::set<int>{0x04});
}

TEST_F(World, AnA2dWaveStaysInItsBoundsAndReachesThem) {
    start({"--a2d", "3=sine:400:100:900", "--a2d", "1=square:200:10:20"});
    std::vector<int> sine = sample(1000ms, [] { return kq7a2d(3); });
    ASSERT_FALSE(sine.empty());
    auto [least, most] = std::minmax_element(sine.begin(), sine.end());
    EXPECT_GE(*least, 100);
    EXPECT_LE(*most, 900);
    EXPECT_LE(*least, 200) << "never near the bottom";
    EXPECT_GE(*most, 800) << "never near the top";
    EXPECT_GE(values(sine).size(), 10u) << "a sine, not a few levels";
    EXPECT_EQ(values(sample(600ms, [] { return kq7a2d(1); })), (std::set<int>{10, 20}));
}

TEST_F(World, AWaveGivenByARequestRunsUntilReplaced) {
    start();
    SimControl control(control_path);
    EXPECT_EQ(control.ask("a2d 4 square:200:1:2"), "ok");
    EXPECT_EQ(values(sample(600ms, [] { return kq7a2d(4); })), (std::set<int>{1, 2}));
    EXPECT_EQ(control.ask("a2d 4 5"), "ok");
    EXPECT_EQ(values(sample(300ms, [] { return kq7a2d(4); })), std::set<int>{5});
}

// The lines of a trace with timestamps: their seconds, and their text without trailing spaces.
std::vector<std::pair<double, std::string>> lines_of(const std::string &trace) {
    std::vector<std::pair<double, std::string>> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::size_t space = line.find(' ');
        std::string text = line.substr(space + 1);
        text.erase(text.find_last_not_of(' ') + 1);
        lines.emplace_back(std::stod(line.substr(0, space)), text);
    }
    return lines;
}

TEST_F(World, TheTraceShowsEachChangeAsItHappened) {
    std::string trace = dir.at("trace");
    start({"--trace", trace, "--timestamps", "--a2d", "6=square:100:1:2"});
    SimControl control(control_path);
    for (const char *line : {"pin 2 1", "pins 0xf0", "bogus", "a2d 3 512", "counter 100", "pin 2 z",
                             "a2d 5 sine:1000:0:9", "pins z"})
        control.ask(line);
    EXPECT_EQ(kq7a2d(3), 512);
    std::this_thread::sleep_for(350ms);
    kq7closeport();
    sim->process->signal(SIGTERM);
    sim->process->wait_for(10s);

    std::vector<std::string> world, commands;
    std::vector<double> square_steps;
    std::vector<std::string> square_values;
    for (auto &[seconds, text] : lines_of(read_file(trace))) {
        if (text.rfind("world: a2d channel 6 at ", 0) == 0) {
            square_steps.push_back(seconds);
            square_values.push_back(text.substr(text.rfind(' ') + 1));
        } else if (text.rfind("world: ", 0) == 0) {
            world.push_back(text);
        } else if (text.rfind("a2d channel 3", 0) == 0) {
            commands.push_back(text.substr(0, text.find("  ")));
        }
    }
    EXPECT_EQ(world, (std::vector<std::string>{"world: pin 2 driven 1", "world: pins driven 0xf0",
                                               "world: a2d channel 3 at 512",
                                               "world: counter at 100", "world: pin 2 released",
                                               "world: a2d channel 5 at sine:1000:0:9",
                                               "world: pins released"}));
    EXPECT_EQ(commands, std::vector<std::string>{"a2d channel 3 -> 512"});
    // Each step of the square at its own time, 50 ms apart to the microsecond, however late
    // the simulator woke for it.
    ASSERT_GE(square_steps.size(), 4u);
    for (std::size_t i = 0; i < square_steps.size(); ++i) {
        EXPECT_NEAR(square_steps[i], 0.05 * static_cast<double>(i + 1), 2e-6) << "step " << i;
        EXPECT_EQ(square_values[i], i % 2 ? "2" : "1") << "step " << i;
    }
}

} // namespace
