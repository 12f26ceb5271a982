// SPDX-License-Identifier: MIT
// kq7ctl's reading of a mistyped command line, as a real process on kq7sim's port: with the
// port in KQ7_PORT (set by hand, or by kq7sim running kq7ctl after --), without it, and with the
// port given. A word that is a command, or one slip from one, is never taken for the port.

#include "daemon.h"
#include "known_commands.h"
#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Where the port comes from: KQ7_PORT set by hand, kq7sim's -- (which sets KQ7_PORT and appends
// the port as the last word), no port at all, or the port given on the line (PORT in args).
enum class Port { env, sim_command, none, given };

struct Mistake {
    std::string what;
    Port port;
    std::vector<std::string> args; // PORT: the simulator's port; SCRIPT: a script of "check"
    int status;
    std::string err; // standard error, {port} standing for the simulator's port
    std::string out = "";
};

const std::string usage = "\nTry 'kq7ctl --help'.\n";

std::string with_port(std::string text, const std::string &port) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at))
        text.replace(at, 6, port);
    return text;
}

class CtlGuesses : public ::testing::TestWithParam<Mistake> {
  protected:
    void SetUp() override {
        unsetenv("KQ7_PORT"); // the children get the environment this test gives them alone
        char name[] = "/tmp/kq7-guesses-XXXXXX.kq7";
        int fd = mkstemps(name, 4);
        ASSERT_GE(fd, 0);
        close(fd);
        script = name;
        std::ofstream(script) << "check # the board's check byte\n";
    }
    void TearDown() override { std::remove(script.c_str()); }
    std::string script;
};

TEST_P(CtlGuesses, SayWhatWasMeantWithItsStatus) {
    const Mistake &c = GetParam();
    Result r;
    std::string port;
    auto words = [&](const std::string &path) {
        std::vector<std::string> argv;
        for (const std::string &a : c.args)
            argv.push_back(a == "SCRIPT" ? script : a == "PORT" ? path : a);
        return argv;
    };
    if (c.port == Port::sim_command) {
        // kq7sim prints its port, then runs kq7ctl with it in KQ7_PORT and as the last word.
        std::vector<std::string> argv = {KQ7SIM_PATH, "--check", "7", "--"};
        for (const std::string &word : launcher())
            argv.push_back(word);
        argv.push_back(KQ7CTL_PATH);
        for (const std::string &w : words(""))
            argv.push_back(w);
        r = run(argv);
        auto nl = r.out.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.err;
        port = r.out.substr(0, nl);
        r.out.erase(0, nl + 1);
    } else {
        SimProcess sim({"--check", "7"});
        port = sim.path;
        std::vector<std::string> argv = {KQ7CTL_PATH};
        for (const std::string &w : words(sim.path))
            argv.push_back(w);
        std::vector<std::string> env;
        if (c.port == Port::env)
            env.push_back("KQ7_PORT=" + sim.path);
        r = run(argv, env);
    }
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_EQ(r.err, with_port(c.err, port));
    EXPECT_EQ(r.out, c.out);
}

const std::string not_set = "kq7ctl: missing PORT (none given, and KQ7_PORT is not set)" + usage;
const std::string watch_needs_kq7d =
    "kq7ctl: {port}: watch goes through kq7d, which polls for its watchers; give the socket of a "
    "kq7d that serves this port, or the URL of the board it bridges to a broker\n";

// The same slips in each way of naming the port, so that the table shows where they differ.
std::vector<Mistake> mistakes() {
    std::vector<Mistake> cases;
    for (Port p : {Port::env, Port::sim_command, Port::none, Port::given}) {
        const char *way = p == Port::env           ? "env"
                          : p == Port::sim_command ? "sim"
                          : p == Port::none        ? "none"
                                                   : "given";
        auto line = [&](std::vector<std::string> args) {
            if (p == Port::given)
                args.insert(args.begin(), "PORT");
            return args;
        };
        // A slip of a command's name: the command meant, port or no port.
        const std::string stled = "kq7ctl: unknown command 'stled': did you mean 'setled'?" + usage;
        const std::string getpin =
            "kq7ctl: unknown command 'getpin': did you mean 'getpins'?" + usage;
        std::vector<Mistake> mine = {
            {"stled", p, line({"stled", "1"}), 2, stled},
            {"getpin", p, line({"getpin"}), 2, getpin},
            {"swapped_letters", p, line({"hgih", "3"}), 2,
             "kq7ctl: unknown command 'hgih': did you mean 'high'?" + usage},
            {"upper_case", p, line({"SETLED", "1"}), 2,
             "kq7ctl: unknown command 'SETLED': did you mean 'setled'?" + usage},
            {"watch_misspelt", p, line({"wacth", "pins", "50ms"}), 2,
             "kq7ctl: unknown command 'wacth': did you mean 'watch'?" + usage},
            {"bad_level", p, line({"setled", "maybe"}), 2,
             "kq7ctl: setled: on 'maybe' is not 0, 1, on or off" + usage},
        };
        if (p == Port::none) {
            // Good lines, with nowhere to send them.
            mine.push_back({"command", p, {"gettris"}, 2, not_set});
            mine.push_back({"operand_missing",
                            p,
                            {"input"},
                            2,
                            "kq7ctl: input: missing pin (input PIN)" + usage});
            mine.push_back({"script_first", p, {"-f", "SCRIPT"}, 2, not_set});
            mine.push_back({"watch", p, {"watch", "pins", "50ms"}, 2, not_set});
            mine.push_back({"script_with_find",
                            p,
                            {"-f", "SCRIPT", "find"},
                            2,
                            "kq7ctl: -f does not go with find" + usage});
            // A word that is no command and no file is a port: one not there.
            mine.push_back({"no_such_port",
                            p,
                            {"ttyKQ7nowhere", "check"},
                            1,
                            "kq7ctl: ttyKQ7nowhere: No such file or directory (kq7ctl find "
                            "lists the ports on which a board answers)\n"});
        } else {
            mine.push_back({"operand_missing", p, line({"input"}), 2,
                            "kq7ctl: input: missing pin (input PIN)" + usage});
            mine.push_back({"unknown_far_from_any", p, line({"frobnicate", "3"}), 2,
                            "kq7ctl: unknown command 'frobnicate'; known commands: " +
                                known_commands() + usage});
            mine.push_back(
                {"level_words", p, line({"setled", "on", "setled", "OFF", "check"}), 0, "", "7\n"});
            mine.push_back({"script_first", p,
                            p == Port::given ? std::vector<std::string>{"-f", "SCRIPT", "PORT"}
                                             : std::vector<std::string>{"-f", "SCRIPT"},
                            0, "", "7\n"});
            mine.push_back({"script_then_commands", p,
                            p == Port::given
                                ? std::vector<std::string>{"-f", "SCRIPT", "PORT", "gettris"}
                                : std::vector<std::string>{"-f", "SCRIPT", "gettris"},
                            0, "", "7\n255\n"});
            // watch is a watch on the port, which a serial line cannot serve.
            mine.push_back({"watch", p, line({"watch", "pins", "50ms"}), 1, watch_needs_kq7d});
            // (Not after kq7sim's --, which appends its port: the script's name then.)
            if (p != Port::sim_command)
                mine.push_back({"script_name_missing",
                                p,
                                {"-f"},
                                2,
                                "kq7ctl: -f needs a file name (- for standard input)" + usage});
        }
        if (p == Port::env || p == Port::sim_command) {
            mine.push_back({"nothing_to_do", p, {}, 2, "kq7ctl: missing COMMAND" + usage});
            // A command after it does not make a slip a port.
            mine.push_back({"stled_then_a_command", p, {"stled", "1", "check"}, 2, stled});
        }
        for (Mistake &m : mine) {
            m.what = std::string(way) + "_" + m.what;
            cases.push_back(m);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ctl, CtlGuesses, ::testing::ValuesIn(mistakes()),
                         [](const auto &info) { return info.param.what; });

// With a kq7d socket in KQ7_PORT, "kq7ctl watch pins 50ms" watches there.
TEST(CtlGuessesWatch, WatchOnTheSocketInKq7Port) {
    SimProcess sim;
    DaemonProcess daemon(sim.path);
    ASSERT_TRUE(daemon.ready()) << daemon.process().err();
    Process ctl({KQ7CTL_PATH, "watch", "pins", "50ms"}, {"KQ7_PORT=" + daemon.socket_path()});
    auto first = ctl.read_line(20s);
    ASSERT_TRUE(first) << ctl.err();
    EXPECT_EQ(first->rfind("pins ", 0), 0u) << *first;
    auto status = ctl.end_by(SIGINT, 20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ctl.err(), "");
}

} // namespace
