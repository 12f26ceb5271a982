// SPDX-License-Identifier: MIT
// A real MQTT broker (mosquitto) for a test, on 127.0.0.1 at a free port, with its
// configuration in a folder of its own. It can be stopped and started again on the same port.
//
// mosquitto binds its ports itself, so a port found free may be taken by another process
// before it does (CI runs many groups of tests side by side): the start is tried again on new
// ports when mosquitto cannot bind them, and a broker counts as started only once its own
// process listens on each of its ports, never merely when something answers there.
#pragma once

#include "process.h"

#include <memory>
#include <string>
#include <vector>

class Broker {
  public:
    // In settings, this stands for a second port the broker picks (and picks anew with the
    // first), for a second listener: "listener " + Broker::second_port_token + " 127.0.0.1".
    static constexpr const char *second_port_token = "@SECOND_PORT@";

    // settings: lines added to the configuration after the listener's (by default anonymous
    // clients are let in).
    explicit Broker(std::vector<std::string> settings = {"allow_anonymous true"});
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    // The port second_port_token stands for; 0 when the settings have none.
    int second_port() const { return second_port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const std::string &folder() const { return folder_; }

    void stop();
    void start(); // on the same ports, with the same configuration

  private:
    void write_config();
    // Starts mosquitto: true once it listens on its ports; false when it ended first (a port
    // taken meanwhile); throws when it neither listens nor ends in time.
    bool launch();

    std::string folder_;
    std::string config_;
    std::vector<std::string> settings_;
    int port_ = 0;
    int second_port_ = 0;
    std::unique_ptr<Process> process_;
};
