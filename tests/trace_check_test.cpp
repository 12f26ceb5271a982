// SPDX-License-Identifier: MIT
// testing/emulated/check-trace, the host's half of the emulated Pi 2 test, on a trace of the same
// phases run here against kq7sim on a pty: it passes that trace, and fails it with a byte or a
// reply changed, a command lost, the demo's pace changed, its first byte late, or the run cut
// short.

#include "process.h"
#include "test_paths.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

Lines read_lines(const std::string &path) {
    std::ifstream in(path);
    Lines lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_lines(const std::string &path, const Lines &lines) {
    std::ofstream out(path);
    for (const auto &line : lines)
        out << line << '\n';
}

double time_of(const std::string &line) { return std::stod(line.substr(0, line.find(' '))); }

std::string with_time(const std::string &line, double t) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f", t);
    return stamp + line.substr(line.find(' '));
}

std::size_t index_of(const Lines &lines, const std::string &text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    ADD_FAILURE() << "no line with " << text;
    return lines.size();
}

// The guest's phases, as guest-check.sh runs them (a pty has no -clocal case to show: phase 3 is
// the demo again), with kq7sim appending its port to the line.
const char phases[] = R"(ctl=$0 pwm=$1 hwtest=$2 port=$3
demo() { "$pwm" "$port" & pid=$!; sleep 1.5; kill $pid; wait $pid; }
"$ctl" "$port" pulseout 7 1 && demo
"$ctl" "$port" pulseout 7 2 && "$hwtest" --blink-seconds 2 "$port" >/dev/null
"$ctl" "$port" pulseout 7 3 && demo
"$ctl" "$port" pulseout 7 4)";

class TraceCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char d[] = "/tmp/kq7-trace-check-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        Result ran = run({KQ7SIM_PATH, "--trace", dir + "/trace.txt", "--timestamps", "--",
                          "/bin/sh", "-c", phases, KQ7CTL_PATH, KQ7PWM_PATH, KQ7HWTEST_PATH},
                         {}, 60s);
        ASSERT_EQ(ran.status.code, 0) << ran.err;
        Result ref = run({KQ7SIM_PATH, "--trace", dir + "/reference.txt", "--", KQ7HWTEST_PATH,
                          "--blink-seconds", "2"},
                         {}, 60s);
        ASSERT_EQ(ref.status.code, 0) << ref.err;
        trace = read_lines(dir + "/trace.txt");
    }
    static void TearDownTestSuite() {
        for (const char *f : {"/trace.txt", "/reference.txt", "/changed.txt"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
    Result check(const Lines &lines) {
        write_lines(dir + "/changed.txt", lines);
        return run({"/bin/bash", KQ7_CHECK_TRACE, dir + "/changed.txt", dir + "/reference.txt"});
    }
    static std::string dir;
    static Lines trace;
};

std::string TraceCheck::dir;
Lines TraceCheck::trace;

TEST_F(TraceCheck, PassesTheProgramsAsTheyAre) {
    Result r = check(trace);
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check-trace: 0 failure(s)"), std::string::npos) << r.out;
}

struct Fault {
    const char *what;
    std::function<void(Lines &)> make;
    const char *reported;
};

class TraceCheckFault : public TraceCheck, public ::testing::WithParamInterface<Fault> {};

TEST_P(TraceCheckFault, FailsTheRunAndSaysWhere) {
    Lines changed = trace;
    GetParam().make(changed);
    ASSERT_NE(changed, trace);
    Result r = check(changed);
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().reported), std::string::npos) << r.out;
}

// Every time from the line that holds text on, moved by the function.
void retime(Lines &lines, const std::string &text, const std::function<double(double)> &to) {
    for (std::size_t i = index_of(lines, text); i < lines.size(); ++i)
        lines[i] = with_time(lines[i], to(time_of(lines[i])));
}

INSTANTIATE_TEST_SUITE_P(
    Trace, TraceCheckFault,
    ::testing::Values(
        Fault{"demo_byte",
              [](Lines &l) {
                  std::string &line = l[index_of(l, "duty 10 ")];
                  line.replace(line.size() - 2, 2, "95");
              },
              "FAIL: phase 1, kq7pwm: step 10"},
        Fault{"demo_byte_lost", [](Lines &l) { l.erase(l.begin() + index_of(l, "duty 6 ")); },
              "FAIL: phase 1, kq7pwm: step 6"},
        Fault{"hwtest_reply",
              [](Lines &l) {
                  std::string &line = l[index_of(l, "a2d channel 3 -> 0")];
                  line.replace(line.find("-> 0"), 4, "-> 7");
              },
              "FAIL: phase 2, kq7hwtest: line"},
        Fault{"hwtest_ends_early",
              [](Lines &l) { l.erase(l.begin() + index_of(l, "pulseout pin 7 arg 3") - 2); },
              "FAIL: phase 2, kq7hwtest: ends before"},
        Fault{"demo_twice_as_fast", [](Lines &l) { retime(l, "", [](double t) { return t / 2; }); },
              "FAIL: phase 1, kq7pwm: the steps are not 50 ms apart"},
        Fault{"demo_twice_as_slow", [](Lines &l) { retime(l, "", [](double t) { return t * 2; }); },
              "FAIL: phase 3, kq7pwm at -clocal: the steps are not 50 ms apart"},
        Fault{"demo_late_at_clocal",
              [](Lines &l) {
                  for (std::size_t i = index_of(l, "pulseout pin 7 arg 3") + 1; i < l.size(); ++i)
                      l[i] = with_time(l[i], time_of(l[i]) + 1.5);
              },
              "FAIL: phase 3: kq7pwm's first byte came"},
        Fault{"cut_short", [](Lines &l) { l.resize(index_of(l, "pulseout pin 7 arg 3") - 1); },
              "FAIL: no marker 3"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
