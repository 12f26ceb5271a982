// SPDX-License-Identifier: MIT
#include "broker.h"

#include "mqtt_paths.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The inode of the socket listening on 127.0.0.1:port (/proc/net/tcp), or 0 for none.
unsigned long listening_inode(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char local[64];
    unsigned state = 0;
    unsigned long inode = 0;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", htonl(INADDR_LOOPBACK), port);
    while (std::getline(table, line)) {
        // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 INODE"
        if (std::sscanf(line.c_str(), "%*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state,
                        &inode) == 3 &&
            state == 0x0A && std::strcmp(local, wanted) == 0)
            return inode;
    }
    return 0;
}

// Whether process pid holds the socket whose inode that is.
bool holds_socket(pid_t pid, unsigned long inode) {
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == wanted)
            return true;
    }
    return false;
}

bool listens_on(pid_t pid, int port) {
    unsigned long inode = listening_inode(port);
    return inode != 0 && holds_socket(pid, inode);
}

// So many starts on new ports, each found free, before a broker gives up.
constexpr int start_attempts = 20;

} // namespace

Broker::Broker(std::vector<std::string> settings) {
    char folder[] = "/tmp/kq7-broker-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    config_ = folder_ + "/mosquitto.conf";
    settings_ = std::move(settings);
    bool second = false;
    for (const std::string &line : settings_)
        second = second || line.find(second_port_token) != std::string::npos;
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        port_ = free_port();
        second_port_ = second ? free_port() : 0;
        write_config();
        if (launch())
            return;
    }
    std::string why = process_ ? process_->err() : "";
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw std::runtime_error("mosquitto ended before it listened, " +
                             std::to_string(start_attempts) + " times: " + why);
}

void Broker::write_config() {
    std::ofstream conf(config_);
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "log_dest none\n"; // nobody reads its output while it runs
    for (std::string line : settings_) {
        auto at = line.find(second_port_token);
        if (at != std::string::npos)
            line.replace(at, std::strlen(second_port_token), std::to_string(second_port_));
        conf << line << "\n";
    }
}

Broker::~Broker() {
    stop();
    std::error_code ignored; // a folder left in /tmp is no reason to fail a test
    std::filesystem::remove_all(folder_, ignored);
}

// Again on the same ports, which the tests' clients know: one taken meanwhile by another
// process is waited for, a while.
void Broker::start() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!launch()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("mosquitto could not bind its port again: " + process_->err());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Broker::launch() {
    process_ =
        std::make_unique<Process>(std::vector<std::string>{KQ7_MOSQUITTO_PATH, "-c", config_});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool listening = listens_on(process_->pid(), port_) &&
                         (second_port_ == 0 || listens_on(process_->pid(), second_port_));
        if (listening)
            return true;
        if (process_->wait_for(std::chrono::milliseconds(0)))
            return false; // it ended: a port of its was taken meanwhile
        if (std::chrono::steady_clock::now() > deadline)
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
