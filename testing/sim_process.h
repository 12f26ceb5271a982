// SPDX-License-Identifier: MIT
// kq7sim running as a real process for a test, its port's path read from its first line.
#pragma once

#include "process.h"
#include "test_paths.h"

#include <gtest/gtest.h>
#include <memory>

class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {KQ7SIM_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        process = std::make_unique<Process>(argv);
        auto line = process->read_line(std::chrono::seconds(20));
        EXPECT_TRUE(line) << "kq7sim printed no port: " << process->err();
        path = line.value_or("");
    }
    std::unique_ptr<Process> process;
    std::string path;
};
