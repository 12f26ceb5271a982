// SPDX-License-Identifier: MIT
// A board on a broker for tests and benchmarks: kq7sim with its trace, and kq7d bridging it to
// the broker as kq7/NAME/, ready once its status there is online.
#pragma once

#include "broker.h"
#include "daemon.h"
#include "process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class BridgedBoard {
  public:
    // kq7sim with sim_options (and its trace, and a stable link to its port) under kq7d with
    // daemon_options beside --mqtt; waits until the broker shows it online (or fails the test).
    // With a user, kq7d logs in (its password in a file of the board's folder), and the status
    // is watched under the same login.
    BridgedBoard(const Broker &broker, std::string name, std::vector<std::string> sim_options = {},
                 std::vector<std::string> daemon_options = {}, const std::string &user = "",
                 const std::string &password = "");
    ~BridgedBoard();
    BridgedBoard(const BridgedBoard &) = delete;
    BridgedBoard &operator=(const BridgedBoard &) = delete;

    // mqtt://127.0.0.1:PORT/NAME
    std::string url() const { return url_; }
    const std::string &name() const { return name_; }
    const std::string &folder() const { return folder_; }
    DaemonProcess &daemon() { return *daemon_; }
    Process &sim() { return *sim_; }
    bool ready() const { return ready_; }

    // The bytes of each command on the trace so far, in order ("06 80").
    std::vector<std::string> trace() const;

    // The simulator ended and another started on the same link, with the same options: kq7d sees
    // its line lost and, reopening it, back.
    void stop_sim();
    void start_sim();

  private:
    std::string name_;
    std::string folder_;
    std::string url_;
    std::vector<std::string> sim_options_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<DaemonProcess> daemon_;
    bool ready_ = false;
};

// Waits until kq7/NAME/status on the broker at port holds payload; false at the timeout.
bool wait_for_status(int port, const std::string &name, const std::string &payload,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     const std::string &user = "", const std::string &password = "");
