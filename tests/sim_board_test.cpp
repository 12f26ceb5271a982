// SPDX-License-Identifier: MIT
// sim: boards, the simulated board inside the calling program: the encoding cases through the
// handle API, the C++ API and kq7ctl (each case's bytes as the board's trace shows them), its
// options, its world (pins, A/D channels, a square wave, the outputs), its faults (late, silent and
// half replies, with and without a timeout), its EEPROM file, and cancelling a wait on it. None of
// it needs a pseudo-terminal (the SimBoard.* tests also run where none can be made).

#include "cpp_methods.h"
#include "encoding_cases.h"
#include "kq7.h"
#include "kq7.hpp"
#include "operation_list.h"
#include "process.h"
#include "test_paths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The C API's board, closed at the end of the test.
struct SimBoard {
    explicit SimBoard(const std::string &path, int timeout_ms = 2000) {
        kq7_options options{};
        options.timeout_ms = timeout_ms;
        board = kq7_open(path.c_str(), &options);
    }
    ~SimBoard() { kq7_close(board); }
    std::vector<std::string> trace() {
        std::vector<std::string> lines;
        char line[KQ7_SIM_TRACE_SIZE];
        while (kq7_sim_next_trace(board, line, sizeof line) == 1)
            lines.emplace_back(line);
        return lines;
    }
    kq7_board *board;
};

// The bytes of the trace's lines of commands, "06 b2 4f" (the text is padded to 40 columns).
std::string bytes_of(const std::vector<std::string> &lines) {
    std::string bytes;
    for (const std::string &line : lines) {
        if (line.rfind("world: ", 0) == 0)
            continue;
        bytes += (bytes.empty() ? "" : " ") + (line.size() > 41 ? line.substr(41) : "");
    }
    return bytes;
}

using kq7_testing::Operands;

using kq7_testing::cpp_methods;

class SimEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(SimEncoding, TheHandleAPISendsTheBytes) {
    const EncodingCase &c = GetParam();
    SimBoard sim("sim:check=0xA5");
    ASSERT_NE(sim.board, nullptr) << kq7_error_detail();
    std::vector<int> operands = c.all();
    int result = kq7_call(sim.board, c.op, operands.data());
    ASSERT_GE(result, 0) << std::strerror(errno);
    std::vector<std::string> lines = sim.trace();
    EXPECT_EQ(bytes_of(lines), c.bytes);
    if (c.op->reply == KQ7_REPLY_NONE)
        EXPECT_EQ(result, 0);
    else // the board answered, and its trace says with what
        EXPECT_NE(lines.back().find("-> " + std::to_string(result)), std::string::npos)
            << lines.back();
}

TEST_P(SimEncoding, TheCppAPISendsTheBytes) {
    const EncodingCase &c = GetParam();
    kq7::board board("sim:check=0xA5", kq7::options{2s, false});
    int result = cpp_methods().at(c.op->name)(board, c.all());
    std::vector<std::string> lines = board.sim_trace();
    EXPECT_EQ(bytes_of(lines), c.bytes);
    if (c.op->reply == KQ7_REPLY_NONE)
        EXPECT_EQ(result, 0);
    else
        EXPECT_NE(lines.back().find("-> " + std::to_string(result)), std::string::npos)
            << lines.back();
}

// kq7ctl on a sim: board, its trace in a file (the board is inside kq7ctl's own process): the
// case's bytes, and a query's reply printed as the trace says the board gave it.
TEST_P(SimEncoding, KqctlSendsTheBytes) {
    const EncodingCase &c = GetParam();
    std::string trace = ::testing::TempDir() + "/sim_board_ctl_" + std::to_string(getpid());
    std::filesystem::remove(trace);
    std::vector<std::string> argv{KQ7CTL_PATH}; // run() puts a cross build's emulator before it
    argv.push_back("sim:check=0xA5,count=258,a2d=3=1023,trace=" + trace);
    for (const std::string &word : split(c.command, ' '))
        argv.push_back(word);
    Result r = run(argv);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0) << r.err;
    std::ifstream in(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::filesystem::remove(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(bytes_of(lines), c.bytes);
    if (c.op->reply == KQ7_REPLY_NONE)
        EXPECT_EQ(r.out, "");
    else
        EXPECT_NE(lines.back().find("-> " + r.out.substr(0, r.out.size() - 1)), std::string::npos)
            << lines.back() << " / " << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimEncoding, ::testing::ValuesIn(encoding_cases()),
                         [](const auto &info) { return info.param.name; });

// What each query answers, from the options of the path.
TEST(SimBoard, AnswersAsItsOptionsSay) {
    kq7::board board("sim:check=0xF0,a2d=3=1023,count=258,counter=65534,pulsein=4660,rctime=513",
                     kq7::options{2s, false});
    EXPECT_EQ(board.check(), 0xF0);
    EXPECT_EQ(board.a2d(3), 1023);
    EXPECT_EQ(board.a2d(2), 0);
    EXPECT_EQ(board.count(1, 10), 258);
    EXPECT_EQ(board.counter(), 65534);
    EXPECT_EQ(board.pulsein(1, 0), 4660);
    EXPECT_EQ(board.rctime(1, 0), 513);
}

TEST(SimBoard, RefusesWhatIsNotAnOptionOfTheBoard) {
    struct Case {
        const char *path, *detail;
    } cases[] = {
        {"sim:link=/tmp/x", "unknown option 'link'"},
        {"sim:control=/tmp/x", "unknown option 'control'"},
        {"sim:check=256", "check"},
        {"sim:check", "check needs a value"},
        {"sim:silent=1", "silent takes no value"},
        {"sim:a2d=9=1", "channel"},
        {"sim:pin=2=up", "level"},
        {"sim:reply-delay=70000", "reply-delay"},
    };
    for (const Case &c : cases) {
        errno = 0;
        kq7_board *board = kq7_open(c.path, nullptr);
        EXPECT_EQ(board, nullptr) << c.path;
        EXPECT_EQ(errno, EINVAL) << c.path;
        EXPECT_NE(std::string(kq7_error_detail()).find(c.detail), std::string::npos)
            << c.path << ": " << kq7_error_detail();
        kq7_close(board);
    }
    // The C++ API throws with the same words.
    try {
        kq7::board board("sim:vcd=/tmp/x");
        ADD_FAILURE() << "opened";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
        EXPECT_NE(std::string(e.what()).find("unknown option 'vcd'"), std::string::npos);
    }
}

TEST(SimBoard, ItsWorldDrivesTheInputsAndShowsTheOutputs) {
    kq7::board board("sim:pin=5=1", kq7::options{2s, false});
    EXPECT_EQ(board.getpins(), 0x20); // every pin an input at power-on; pin 5 driven high
    board.sim_request("pin 2 1");
    board.sim_request("a2d 3 512");
    board.sim_request("counter 77");
    EXPECT_EQ(board.getpins(), 0x24);
    EXPECT_EQ(board.input(2), 1);
    EXPECT_EQ(board.a2d(3), 512);
    EXPECT_EQ(board.counter(), 77);
    board.sim_request("pins z");
    EXPECT_EQ(board.getpins(), 0);

    // An output keeps its own level whatever is driven onto it.
    board.sim_request("pin 1 0");
    board.settris(0xFD);
    board.high(1);
    EXPECT_EQ(board.sim_output("pin/1"), 1);
    board.setled(1);
    board.pwm(3, 201);
    board.pwm(-1, 76); // the main output drops bit 0
    EXPECT_EQ(board.sim_output("led"), 1);
    EXPECT_EQ(board.sim_output("pwm/3"), 201);
    EXPECT_EQ(board.sim_output("pwm/-1"), 76);
    EXPECT_EQ(board.sim_output("tris"), 0xFD);
    board.writeee(300, 0x5A);
    EXPECT_EQ(board.sim_output("eeprom/300"), 0x5A);

    for (const char *bad : {"pwm/8", "pin/x", "leds", ""})
        EXPECT_THROW(board.sim_output(bad), std::system_error) << bad;
    for (const char *bad : {"pin 8 1", "pin 2 up", "a2d 3", "silent maybe", "reply-delay x", ""})
        EXPECT_THROW(board.sim_request(bad), std::system_error) << bad;

    // The trace has the world's changes among the commands, in order.
    std::vector<std::string> lines = board.sim_trace();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 6), "getpin");
    EXPECT_EQ(lines[1], "world: pin 2 driven 1");
    EXPECT_EQ(lines[2], "world: a2d channel 3 at 512");
    EXPECT_TRUE(board.sim_trace().empty()); // each line is taken once
}

TEST(SimBoard, ASquareWaveStepsInTime) {
    kq7::board board("sim:", kq7::options{2s, false});
    board.sim_request("pin 0 square:40"); // high for 20 ms, low for 20 ms
    std::vector<int> seen;
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
        int level = board.input(0);
        if (seen.empty() || seen.back() != level)
            seen.push_back(level);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(seen.size(), 6u); // about ten changes in 200 ms
    bool stepped = false;
    for (const std::string &line : board.sim_trace())
        stepped = stepped || line == "world: pin 0 driven 0";
    EXPECT_TRUE(stepped);
}

TEST(SimBoard, FaultsFailAsALineWould) {
    SimBoard sim("sim:check=7", 100);
    ASSERT_NE(sim.board, nullptr);
    EXPECT_EQ(kq7_check(sim.board), 7);

    ASSERT_EQ(kq7_sim_request(sim.board, "silent on"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kq7_check(sim.board), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(kq7_setled(sim.board, 1), 0); // output commands go as ever
    ASSERT_EQ(kq7_sim_request(sim.board, "silent off"), 0);

    ASSERT_EQ(kq7_sim_request(sim.board, "short-reply on"), 0);
    EXPECT_EQ(kq7_counter(sim.board), -1);
    EXPECT_EQ(errno, EPROTO);           // half a word came
    EXPECT_EQ(kq7_check(sim.board), 7); // a byte reply is whole
    ASSERT_EQ(kq7_sim_request(sim.board, "short-reply off"), 0);

    // A reply later than the timeout fails the query; the next query has its own reply, not the
    // late one.
    ASSERT_EQ(kq7_sim_request(sim.board, "reply-delay 300"), 0);
    EXPECT_EQ(kq7_check(sim.board), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(kq7_sim_request(sim.board, "reply-delay 40"), 0);
    ASSERT_EQ(kq7_sim_request(sim.board, "counter 4660"), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(kq7_counter(sim.board), 4660);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms); // late, but in time

    // The faults from the path.
    SimBoard silent("sim:silent", 50), half("sim:short-reply", 50);
    EXPECT_EQ(kq7_check(silent.board), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(kq7_a2d(half.board, 0), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST(SimBoard, AWaitWithoutATimeoutEndsWithCancel) {
    SimBoard sim("sim:silent", 0);
    ASSERT_NE(sim.board, nullptr);
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        kq7_cancel(sim.board);
    });
    EXPECT_EQ(kq7_check(sim.board), -1);
    EXPECT_EQ(errno, ECANCELED);
    canceller.join();
}

TEST(SimBoard, TheWorldChangesWhileTheHostWaits) {
    // A late reply, and a request from another thread meanwhile: the request is not held up.
    SimBoard sim("sim:reply-delay=300", 2000);
    std::thread host([&] { EXPECT_EQ(kq7_check(sim.board), 0); });
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kq7_sim_request(sim.board, "pin 3 1"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    host.join();
}

TEST(SimBoard, KeepsItsEepromInAFile) {
    std::string path = ::testing::TempDir() + "/sim_board_eeprom_" + std::to_string(getpid());
    std::filesystem::remove(path);
    {
        kq7::board board("sim:eeprom=" + path, kq7::options{2s, false});
        board.writeee(1000, 0x42);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 65536u);
    kq7::board again("sim:eeprom=" + path, kq7::options{2s, false});
    EXPECT_EQ(again.readee(1000), 0x42);
    EXPECT_EQ(again.readee(1001), 0xFF);
    std::filesystem::remove(path);

    // A directory is no image.
    errno = 0;
    EXPECT_EQ(kq7_open(("sim:eeprom=" + ::testing::TempDir()).c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(std::string(kq7_error_detail()).find("not an EEPROM image"), std::string::npos);
}

TEST(SimBoard, TheRawBytesReachTheDecoder) {
    SimBoard sim("sim:check=9");
    EXPECT_EQ(kq7_write(sim.board, 0x01), 0); // check
    EXPECT_EQ(kq7_read(sim.board), 9);
    EXPECT_EQ(kq7_ready(sim.board), 0);
    EXPECT_EQ(kq7_write(sim.board, 256), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(SimBoard, OtherBoardsHaveNoWorld) {
    errno = 0;
    EXPECT_EQ(kq7_sim_request(nullptr, "pin 2 1"), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
