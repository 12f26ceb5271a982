// SPDX-License-Identifier: MIT
// A real MQTT broker (mosquitto) for a test, on 127.0.0.1 at a free port, with its
// configuration in a folder of its own. It can be stopped and started again on the same port.
#pragma once

#include "process.h"

#include <memory>
#include <string>
#include <vector>

class Broker {
  public:
    // settings: lines added to the configuration after the listener's (by default anonymous
    // clients are let in).
    explicit Broker(std::vector<std::string> settings = {"allow_anonymous true"});
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const std::string &folder() const { return folder_; }

    void stop();
    void start(); // on the same port, with the same configuration

  private:
    std::string folder_;
    std::string config_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};
