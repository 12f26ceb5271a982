// kq7sim's waveform read back by a reader of its own (sigrok-cli): the demo's fade must show in
// it as the PWM duty rising step by step, the LED changing at each step.

#include "process.h"
#include "sim_process.h"
#include "test_paths.h"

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

} // namespace
