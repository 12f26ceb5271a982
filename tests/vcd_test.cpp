// SPDX-License-Identifier: MIT
// kq7sim's waveform read back by a reader of its own (sigrok-cli): the demo's fade must show in
// it as the PWM duty rising step by step, the LED changing at each step; and what the world
// outside gives the board must show in it as it changes.

#include "process.h"
#include "sim_control.h"
#include "sim_process.h"
#include "test_paths.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The samples sigrok-cli reads from a VCD file, one millisecond apart, by channel name.
std::map<std::string, std::vector<int>> read_back(const std::string &vcd) {
    std::string command =
        std::string(KQ7_SIGROK_CLI) + " -I vcd:downsample=1000 -i " + vcd + " -O csv 2>&1";
    std::map<std::string, std::vector<int>> samples;
    std::FILE *p = popen(command.c_str(), "r");
    if (!p)
        return samples;
    std::vector<std::string> names;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (line.rfind("; Channels", 0) == 0) {
            std::istringstream list(line.substr(line.find(':') + 1));
            for (std::string name; std::getline(list, name, ',');)
                names.push_back(
                    name.substr(name.find_first_not_of(' '),
                                name.find_last_not_of(" \n") - name.find_first_not_of(' ') + 1));
        } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
            for (std::size_t i = 0; i < names.size() && 2 * i < line.size(); ++i)
                samples[names[i]].push_back(line[2 * i] - '0');
        }
    }
    pclose(p);
    return samples;
}

// The value of a bus "name [7]" ... "name [0]" at each sample.
std::vector<int> bus(std::map<std::string, std::vector<int>> &samples, const std::string &name,
                     int bits) {
    std::vector<int> values;
    for (int bit = bits - 1; bit >= 0; --bit) {
        auto &wire = samples[name + "[" + std::to_string(bit) + "]"];
        values.resize(wire.size());
        for (std::size_t i = 0; i < wire.size(); ++i)
            values[i] |= wire[i] << bit;
    }
    return values;
}

template <class T> std::vector<T> changes(const std::vector<T> &samples) {
    std::vector<T> out;
    for (T v : samples)
        if (out.empty() || out.back() != v)
            out.push_back(v);
    return out;
}

TEST(Vcd, SigrokReadsTheDemosFade) {
    char vcd[] = "/tmp/kq7-fade-XXXXXX";
    close(mkstemp(vcd));
    std::vector<std::string> argv = {"--vcd", vcd, "--"};
    for (auto &w : launcher())
        argv.push_back(w);
    argv.push_back(KQ7PWM_PATH);
    SimProcess sim(argv);
    std::this_thread::sleep_for(1200ms); // some 20 steps of 50 ms
    sim.process->signal(SIGINT);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 128 + SIGINT) << sim.process->err();

    auto samples = read_back(vcd);
    ASSERT_TRUE(samples.count("led")) << "sigrok-cli read no LED from " << vcd;
    std::vector<int> duty = changes(bus(samples, "pwm", 8));
    ASSERT_GE(duty.size(), 8u);
    // The ramp 1, 2, 3, ... sent as even duties (the main output has no bit 0): 0, 2, 4, ...
    for (std::size_t i = 0; i < duty.size(); ++i)
        EXPECT_EQ(duty[i], static_cast<int>(2 * i)) << "step " << i;
    std::vector<int> led = changes(samples["led"]);
    EXPECT_GE(led.size() + 1, duty.size());                              // it blinks at each step
    EXPECT_EQ(changes(bus(samples, "tris", 8)), std::vector<int>{0xFF}); // all inputs: reset
    unlink(vcd);
}

TEST(Vcd, SigrokReadsTheWorldsChanges) {
    char dir[] = "/tmp/kq7-world-vcd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string vcd = std::string(dir) + "/world.vcd", socket = std::string(dir) + "/control";
    SimProcess sim(
        {"--vcd", vcd, "--control", socket, "--pin", "0=square:100", "--a2d", "2=sine:200:0:1000"});
    SimControl control(socket);
    std::this_thread::sleep_for(200ms);
    for (const char *line : {"pin 5 1", "a2d 3 512", "counter 100"})
        EXPECT_EQ(control.ask(line), "ok") << line;
    std::this_thread::sleep_for(300ms);
    sim.process->signal(SIGTERM);
    auto status = sim.process->wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << sim.process->err();

    auto samples = read_back(vcd);
    ASSERT_TRUE(samples.count("driven[0]")) << "sigrok-cli read no driven pins from " << vcd;
    EXPECT_EQ(changes(bus(samples, "driven", 8)), (std::vector<int>{0x01, 0x21}));
    EXPECT_EQ(changes(samples["pins[5]"]), (std::vector<int>{0, 1}));
    EXPECT_EQ(changes(bus(samples, "a2d3", 16)), (std::vector<int>{0, 512}));
    EXPECT_EQ(changes(bus(samples, "counter", 16)), (std::vector<int>{0, 100}));
    // Some 10 steps of the square in 500 ms, and 2 or 3 periods of the sine, end to end.
    std::vector<int> square = changes(samples["pins[0]"]);
    EXPECT_GE(square.size(), 8u);
    EXPECT_EQ(square.front(), 1);
    std::vector<int> sine = bus(samples, "a2d2", 16);
    ASSERT_FALSE(sine.empty());
    EXPECT_EQ(*std::min_element(sine.begin(), sine.end()), 0);
    EXPECT_EQ(*std::max_element(sine.begin(), sine.end()), 1000);
    EXPECT_GE(changes(sine).size(), 100u);
    unlink(vcd.c_str());
    rmdir(dir);
}

} // namespace
