// SPDX-License-Identifier: MIT
#include "bridged_board.h"

#include "mqtt_peer.h"
#include "test_paths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/stat.h>

BridgedBoard::BridgedBoard(const Broker &broker, std::string name,
                           std::vector<std::string> sim_options,
                           std::vector<std::string> daemon_options, const std::string &user,
                           const std::string &password)
    : name_(std::move(name)) {
    char folder[] = "/tmp/kq7-board-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    url_ = broker.url() + "/" + name_;
    sim_options_ = std::move(sim_options);
    sim_options_.insert(sim_options_.end(),
                        {"--trace", folder_ + "/trace", "--link", folder_ + "/board"});
    start_sim();
    daemon_options.insert(daemon_options.begin(), {"--mqtt", broker.url(), "--mqtt-name", name_});
    if (!user.empty()) {
        const std::string file = folder_ + "/password";
        std::ofstream(file) << password << "\n";
        chmod(file.c_str(), 0600); // kq7d refuses a password file that other users may read
        daemon_options.insert(daemon_options.end(),
                              {"--mqtt-user", user, "--mqtt-password-file", folder_ + "/password"});
    }
    daemon_ =
        std::make_unique<DaemonProcess>(folder_ + "/board", daemon_options, folder_ + "/kq7d.sock");
    ready_ = daemon_->ready() && wait_for_status(broker.port(), name_, "online",
                                                 std::chrono::seconds(20), user, password);
}

BridgedBoard::~BridgedBoard() {
    daemon_.reset();
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void BridgedBoard::stop_sim() { sim_.reset(); }
void BridgedBoard::start_sim() {
    std::vector<std::string> argv = {KQ7SIM_PATH};
    argv.insert(argv.end(), sim_options_.begin(), sim_options_.end());
    sim_ = std::make_unique<Process>(argv);
    if (!sim_->read_line(std::chrono::seconds(20))) // its port: it serves from now on
        throw std::runtime_error("kq7sim printed no port: " + sim_->err());
}

std::vector<std::string> BridgedBoard::trace() const {
    std::ifstream file(folder_ + "/trace");
    std::vector<std::string> bytes;
    for (std::string line; std::getline(file, line);)
        if (line.size() > 41)
            bytes.push_back(line.substr(41));
    return bytes;
}

bool wait_for_status(int port, const std::string &name, const std::string &payload,
                     std::chrono::milliseconds timeout, const std::string &user,
                     const std::string &password) {
    const std::string topic = "kq7/" + name + "/status";
    MqttPeer peer(port, {topic}, user, password);
    // The last message on the topic must be the payload: a retained "offline" may come first.
    auto got = peer.wait_until(
        topic,
        [&](const std::vector<Received> &r) { return !r.empty() && r.back().payload == payload; },
        timeout);
    return !got.empty() && got.back().payload == payload;
}
