// SPDX-License-Identifier: MIT
// kq7d's model of the board: what each operation leaves known, and, against kq7sim through the
// board worker, that every path a request takes to the board (a socket client, the library
// through the socket, the start, a reset) leaves the model equal to the board.

#include "board_model.h"
#include "board_worker.h"
#include "command_language.h"
#include "daemon.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "sim_process.h"
#include "socket_path.h"
#include "socket_server.h"

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using kq7d::BoardChange;
using kq7d::BoardModel;
using kq7d::BoardState;

namespace {

std::string hex(int v) {
    char s[8];
    std::snprintf(s, sizeof s, "%02x", v);
    return s;
}

// "tris=0f written=0101???? led=1 pwm=200,?,?,?,?,?,?,?,? freq=2:10:1000", '?' for not known,
// pin 0 first.
std::string describe(const BoardState &s) {
    std::string out = "tris=" + (s.tris ? hex(*s.tris) : "?") + " written=";
    for (const auto &w : s.written)
        out += w ? (*w ? "1" : "0") : "?";
    out += " led=" + (s.led ? std::to_string(*s.led ? 1 : 0) : "?") + " pwm=";
    for (std::size_t i = 0; i < s.duty.size(); ++i)
        out += (i ? "," : "") + (s.duty[i] ? std::to_string(*s.duty[i]) : "?");
    out += " freq=";
    if (!s.frequency)
        out += "?";
    else if (!s.frequency->on)
        out += "off";
    else
        out += std::to_string(s.frequency->pin) + ":" + std::to_string(s.frequency->arg) + ":" +
               std::to_string(s.frequency->value);
    return out;
}

const std::string nothing_known = "tris=? written=???????? led=? pwm=?,?,?,?,?,?,?,?,? freq=?";
const std::string reset_state = "tris=ff written=00000000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=off";

// Runs a request line's operations on the model as the worker does; a query's reply is taken
// from replies in turn. "!op" marks an operation that failed.
void run(BoardModel &model, const std::string &line, std::vector<int> replies = {}) {
    std::vector<std::string> words = kq7wire::words_of(line);
    std::vector<bool> fails;
    for (std::string &w : words) {
        bool failing = w[0] == '!';
        if (failing)
            w.erase(0, 1);
        if (kq7_find_operation(w.c_str()))
            fails.push_back(failing);
    }
    std::vector<kq7wire::Step> steps;
    ASSERT_EQ(kq7wire::parse_words(words, steps), std::nullopt) << line;
    ASSERT_EQ(steps.size(), fails.size()) << line;
    std::size_t next_reply = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto &step = steps[i];
        if (fails[i])
            model.failed(*step.op, step.args.data());
        else
            model.apply(*step.op, step.args.data(),
                        step.op->reply == KQ7_REPLY_NONE ? 0 : replies.at(next_reply++));
    }
}

struct Case {
    const char *what;
    const char *before; // run on a reset board first
    const char *line;
    std::vector<int> replies;
    const char *expected;
};

class ModelCases : public ::testing::TestWithParam<Case> {};

TEST_P(ModelCases, LeavesWhatTheBoardHas) {
    const Case &c = GetParam();
    BoardModel model;
    EXPECT_EQ(describe(model.state()), nothing_known);
    run(model, c.before);
    run(model, c.line, c.replies);
    EXPECT_EQ(describe(model.state()), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ModelCases,
    ::testing::Values(Case{"a reset board", "", "resetall", {}, reset_state.c_str()},
                      Case{"reset is the same state",
                           "setled 1 pwm 3 9 settris 0",
                           "reset",
                           {},
                           reset_state.c_str()},
                      Case{"the directions and the levels written",
                           "",
                           "settris 0x0f setpins 0xa5",
                           {},
                           "tris=0f written=10100101 led=? pwm=?,?,?,?,?,?,?,?,? freq=?"},
                      Case{"low, high and toggle on known levels",
                           "resetall",
                           "high 3 low 0 toggle 5 toggle 0",
                           {},
                           "tris=ff written=10010100 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=off"},
                      Case{"a toggle of a level not known stays not known",
                           "",
                           "toggle 2 high 4",
                           {},
                           "tris=? written=????1??? led=? pwm=?,?,?,?,?,?,?,?,? freq=?"},
                      Case{"a repeated toggle is not known: the board may run it many times",
                           "resetall",
                           "repeat 3 toggle 2 toggle 3",
                           {},
                           "tris=ff written=00?10000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=off"},
                      Case{"a repeat is used up by the command after it",
                           "resetall",
                           "repeat 2 high 1 toggle 2",
                           {},
                           "tris=ff written=01100000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=off"},
                      Case{"the main output drops a duty's lowest bit, the channels keep it",
                           "",
                           "pwm -1 201 pwm 0 201 pwm 7 1 99 setled 1",
                           {},
                           "tris=? written=???????? led=1 pwm=200,201,?,?,?,?,?,?,1 freq=?"},
                      Case{"the frequency output",
                           "resetall",
                           "freq 2 10 1000",
                           {},
                           "tris=ff written=00000000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=2:10:1000"},
                      Case{"getpins tells the output pins' levels, not the inputs'",
                           "",
                           "gettris getpins",
                           {0x0f, 0x35},
                           "tris=0f written=????1100 led=? pwm=?,?,?,?,?,?,?,?,? freq=?"},
                      Case{"input of an output pin tells its level",
                           "",
                           "settris 0xfb input 2 input 3",
                           {1, 1},
                           "tris=fb written=??1????? led=? pwm=?,?,?,?,?,?,?,?,? freq=?"},
                      Case{"getpins before the directions are known tells nothing",
                           "",
                           "getpins",
                           {0xff},
                           nothing_known.c_str()},
                      Case{"queries and the EEPROM change nothing kept",
                           "resetall",
                           "a2d 3 counter readee 5 writeee 5 1 check pulseout 1 100",
                           {1, 2, 3, 4},
                           reset_state.c_str()},
                      Case{"a failed write is not known",
                           "resetall",
                           "!setled 1 !pwm 2 50 !high 1 !settris 0",
                           {},
                           "tris=? written=0?000000 led=? pwm=0,0,0,?,0,0,0,0,0 freq=off"},
                      Case{"a failed setpins or freq",
                           "resetall",
                           "!setpins 3 !freq 1 2 3",
                           {},
                           "tris=ff written=???????? led=0 pwm=0,0,0,0,0,0,0,0,0 freq=?"},
                      Case{"a failed reset leaves nothing known",
                           "resetall",
                           "!resetall",
                           {},
                           nothing_known.c_str()},
                      Case{"a failed repeat may have reached the board",
                           "resetall",
                           "!repeat 2 toggle 1",
                           {},
                           "tris=ff written=0?000000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=off"}));

// A read that contradicts what is known: the board changed behind kq7d's back (a reset, most
// likely). Everything a reset changes is then not known, but for what the read told; a read
// that agrees, or that cannot be told from a reset's, finds nothing.
struct Contradiction {
    const char *what;
    const char *before; // run on a model that knows nothing first
    const char *line;
    std::vector<int> replies;
    const char *expected;
    bool found;
};

class Contradictions : public ::testing::TestWithParam<Contradiction> {};

TEST_P(Contradictions, MakeWhatAResetChangesNotKnown) {
    const Contradiction &c = GetParam();
    BoardModel model;
    run(model, c.before);
    ASSERT_EQ(model.take_contradiction(), std::nullopt) << c.what;
    run(model, c.line, c.replies);
    EXPECT_EQ(describe(model.state()), c.expected) << c.what;
    std::optional<std::string> found = model.take_contradiction();
    EXPECT_EQ(found.has_value(), c.found) << c.what << ": " << found.value_or("");
    EXPECT_EQ(model.take_contradiction(), std::nullopt) << "told once";
}

const char *set_up = "resetall setled 1 pwm 0 100 settris 0xf0 setpins 0x05";

INSTANTIATE_TEST_SUITE_P(
    BoardModel, Contradictions,
    ::testing::Values(
        Contradiction{"directions a reset gave",
                      set_up,
                      "gettris",
                      {0xff},
                      "tris=ff written=???????? led=? pwm=?,?,?,?,?,?,?,?,? freq=?",
                      true},
        Contradiction{"the directions kq7d set",
                      set_up,
                      "gettris",
                      {0xf0},
                      "tris=f0 written=10100000 led=1 pwm=0,100,0,0,0,0,0,0,0 freq=off",
                      false},
        Contradiction{"an output pin read at another level",
                      set_up,
                      "getpins",
                      {0x04},
                      nothing_known.c_str(),
                      true},
        Contradiction{"an output pin's input at another level",
                      set_up,
                      "input 2",
                      {0},
                      nothing_known.c_str(),
                      true},
        Contradiction{"inputs at any level, outputs as written",
                      set_up,
                      "getpins input 0",
                      {0xf5, 1},
                      "tris=f0 written=10100000 led=1 pwm=0,100,0,0,0,0,0,0,0 freq=off",
                      false},
        Contradiction{"the frequency output's pin may be at either level",
                      "resetall settris 0 freq 3 10 1000",
                      "getpins",
                      {0x08},
                      "tris=00 written=00010000 led=0 pwm=0,0,0,0,0,0,0,0,0 freq=3:10:1000",
                      false},
        Contradiction{"a frequency output not known is taken for off",
                      "settris 0 setpins 0",
                      "getpins",
                      {0x08},
                      nothing_known.c_str(),
                      true},
        Contradiction{"a read after a repeat answers many times",
                      set_up,
                      "repeat 2 gettris",
                      {0xff},
                      "tris=ff written=10100000 led=1 pwm=0,100,0,0,0,0,0,0,0 freq=off",
                      false},
        Contradiction{"directions not known yet are learnt",
                      "",
                      "gettris",
                      {0x0f},
                      "tris=0f written=???????? led=? pwm=?,?,?,?,?,?,?,?,? freq=?",
                      false}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The listeners hear each value that changed, once, with the state after it; what becomes not
// known is told as no value.
TEST(BoardModel, TellsEachChangeOnceInOrder) {
    BoardModel model;
    std::vector<std::string> heard;
    auto told = [](const BoardChange &c) {
        const char *names[] = {"tris", "written", "led", "pwm", "frequency"};
        return std::string(names[static_cast<int>(c.what)]) + "/" + std::to_string(c.index) + "=" +
               (c.value ? std::to_string(*c.value) : "?");
    };
    int id = model.subscribe([&](const BoardChange &c, const BoardState &now) {
        heard.push_back(told(c));
        if (c.what == BoardChange::What::led) {
            EXPECT_EQ(now.led, c.value ? std::optional<bool>(*c.value != 0) : std::nullopt);
        }
    });
    run(model, "setled 1 setled 1 pwm -1 100 pwm -1 101 settris 0xfe high 0");
    EXPECT_EQ(heard,
              (std::vector<std::string>{"led/0=1", "pwm/-1=100", "tris/0=254", "written/0=1"}));
    EXPECT_EQ(model.state().output_level(0), std::optional<bool>(true));
    EXPECT_EQ(model.state().output_level(1), std::nullopt); // an input
    heard.clear();
    model.forget_all();
    EXPECT_EQ(heard.size(), 4u); // only what was known becomes not known
    EXPECT_EQ(heard[0], "tris/0=?");
    model.unsubscribe(id);
    run(model, "setled 0");
    EXPECT_EQ(heard.size(), 4u);
}

// --- Against kq7sim, through the board worker and its socket. ---

class ModelOnTheBoard : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kq7-model-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        if (worker)
            worker->stop();
        if (server)
            server->finish();
        std::filesystem::remove_all(dir);
    }
    // kq7d's core on the simulator, serving a socket; the simulator's pins driven from outside.
    void serve(std::vector<std::string> sim_options, bool reset = false) {
        sim_options.insert(sim_options.end(), {"--trace", dir + "/trace"});
        sim = std::make_unique<SimProcess>(sim_options);
        socket_path = dir + "/kq7.sock";
        std::string warning;
        int fd = -1;
        auto error = kq7d::listen_at(socket_path, static_cast<gid_t>(-1), fd, warning, file);
        ASSERT_EQ(error, std::nullopt) << *error;
        worker = std::make_unique<kq7d::BoardWorker>(
            kq7d::BoardWorker::Settings{sim->path, 2000, false, false, reset});
        watches = std::make_unique<kq7d::Watches>(*worker);
        server = std::make_unique<kq7d::SocketServer>(fd, *worker, *watches, false);
        ASSERT_EQ(worker->start(), std::nullopt);
    }
    // The model once the worker has run everything before this: a request through it is
    // answered after all the earlier ones.
    std::string model_now() {
        DaemonClient client(socket_path);
        EXPECT_EQ(client.ask("check"), "0");
        return describe(worker->model().state());
    }
    std::string trace() const {
        std::ifstream in(dir + "/trace");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir, socket_path;
    std::unique_ptr<SimProcess> sim;
    kq7d::SocketFile file;
    std::unique_ptr<kq7d::BoardWorker> worker;
    std::unique_ptr<kq7d::Watches> watches;
    std::unique_ptr<kq7d::SocketServer> server;
};

// At start the worker reads the directions and the output levels; the rest is not known.
TEST_F(ModelOnTheBoard, StartReadsWhatTheBoardCanTell) {
    serve({"--pin", "0=1", "--pin", "7=1"});
    std::string start = model_now(); // tris ff: every pin an input, no written level known
    EXPECT_EQ(start, "tris=ff written=???????? led=? pwm=?,?,?,?,?,?,?,?,? freq=?");
    EXPECT_NE(trace().find("gettris"), std::string::npos);
    EXPECT_NE(trace().find("getpins"), std::string::npos);
}

TEST_F(ModelOnTheBoard, ResetAtStartMakesEveryOutputKnown) {
    serve({}, true);
    EXPECT_EQ(model_now(), reset_state);
    EXPECT_NE(trace().find("resetall"), std::string::npos);
}

// Each path a request takes to the board, one after the other on one board: the model after
// it, and the board's own answer where it can give one.
TEST_F(ModelOnTheBoard, EveryPathLeavesTheModelEqualToTheBoard) {
    serve({"--pin", "6=1"});
    DaemonClient client(socket_path);
    ASSERT_EQ(client.ask("settris 0xc0 setpins 0x05 setled 1 pwm -1 201 pwm 3 7"), "ok");
    EXPECT_EQ(model_now(), "tris=c0 written=10100000 led=1 pwm=200,?,?,?,7,?,?,?,? freq=?");
    EXPECT_EQ(client.ask("getpins"), "69"); // 0x45: pin 6 driven high from outside
    EXPECT_NE(trace().find("pwm channel -1 duty 200"), std::string::npos);

    // A program using the library through the socket.
    kq7_board *board = kq7_open(socket_path.c_str(), nullptr);
    ASSERT_NE(board, nullptr) << std::strerror(errno);
    EXPECT_EQ(kq7_toggle(board, 0), 0);
    EXPECT_EQ(kq7_setled(board, 0), 0);
    EXPECT_EQ(kq7_freq(board, 1, 20, 300), 0);
    EXPECT_EQ(kq7_pwm(board, 7, 255, 0), 0);
    EXPECT_EQ(kq7_close(board), 0);
    EXPECT_EQ(model_now(),
              "tris=c0 written=00100000 led=0 pwm=200,?,?,?,7,?,?,?,255 freq=1:20:300");
    EXPECT_EQ(client.ask("getpins"), "68");

    ASSERT_EQ(client.ask("resetall"), "ok");
    EXPECT_EQ(model_now(), reset_state);
    EXPECT_EQ(client.ask("gettris getpins"), "255 64"); // pin 6 still driven from outside
}

// A lost board's state is not known; once back, what it can tell is read again.
TEST_F(ModelOnTheBoard, ALostBoardIsNotKnown) {
    serve({});
    DaemonClient client(socket_path);
    ASSERT_EQ(client.ask("resetall"), "ok");
    std::mutex m;
    std::condition_variable cv;
    bool forgotten = false;
    worker->model().subscribe([&](const BoardChange &c, const BoardState &) {
        std::lock_guard<std::mutex> lock(m);
        if (c.what == BoardChange::What::led && !c.value)
            forgotten = true;
        cv.notify_all();
    });
    sim.reset(); // the board's port hangs up
    EXPECT_NE(client.ask("check").find("error"), std::string::npos);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return forgotten; }));
    EXPECT_EQ(describe(worker->model().state()), nothing_known);
}

} // namespace
