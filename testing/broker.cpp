// SPDX-License-Identifier: MIT
#include "broker.h"

#include "mqtt_paths.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port nobody listens on now: the kernel's pick for a socket bound to port 0.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

Broker::Broker(std::vector<std::string> settings) {
    char folder[] = "/tmp/kq7-broker-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    config_ = folder_ + "/mosquitto.conf";
    // The port is free when picked, but another program may bind it before mosquitto does: then
    // mosquitto ends at once, and another port is tried.
    for (int attempt = 1;; ++attempt) {
        port_ = free_port();
        std::ofstream conf(config_);
        conf << "listener " << port_ << " 127.0.0.1\n"
             << "log_dest none\n"; // nobody reads its output while it runs
        for (const std::string &line : settings)
            conf << line << "\n";
        conf.close();
        try {
            start();
            return;
        } catch (const std::runtime_error &) {
            bool ended = process_ && process_->wait_for(std::chrono::milliseconds(0));
            process_.reset();
            if (!ended || attempt == 5)
                throw;
        }
    }
}

Broker::~Broker() {
    stop();
    std::error_code ignored; // a folder left in /tmp is no reason to fail a test
    std::filesystem::remove_all(folder_, ignored);
}

void Broker::start() {
    process_ =
        std::make_unique<Process>(std::vector<std::string>{KQ7_MOSQUITTO_PATH, "-c", config_});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
        if (std::chrono::steady_clock::now() > deadline ||
            process_->wait_for(std::chrono::milliseconds(0)))
            throw std::runtime_error("mosquitto did not start: " + process_->err());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Broker::stop() {
    if (!process_)
        return;
    process_->signal(SIGTERM);
    process_->wait_for(std::chrono::seconds(10));
    process_.reset();
}
