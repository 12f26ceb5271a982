// SPDX-License-Identifier: MIT
#include "daemon.h"

#include "test_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

int connect_to(const std::string &path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DaemonClient::DaemonClient(const std::string &socket_path) : fd_(connect_to(socket_path)) {}

DaemonClient::~DaemonClient() {
    if (fd_ >= 0)
        close(fd_);
}

bool DaemonClient::send(const std::string &text) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
        ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

std::optional<std::string> DaemonClient::line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            std::string l = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            return l;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        in_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string DaemonClient::ask(const std::string &request) {
    if (!send(request + "\n"))
        return "<not sent>";
    return line().value_or("<no answer>");
}

bool DaemonClient::closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

DaemonProcess::DaemonProcess(const std::string &port, std::vector<std::string> options,
                             std::string socket_path, std::string program) {
    char dir[] = "/tmp/kq7d-test-XXXXXX";
    if (!mkdtemp(dir))
        return;
    folder_ = dir;
    socket_path_ = socket_path.empty() ? folder_ + "/board.sock" : socket_path;
    std::vector<std::string> argv = {program.empty() ? KQ7D_PATH : program, "--socket",
                                     socket_path_};
    // Without the periodic read of the directions unless a test asks for it: a test that counts
    // the board's bytes, or times a slow board's replies, hears only what it asked for.
    bool check_given = false;
    for (const std::string &option : options)
        check_given = check_given || option.rfind("--check-tris", 0) == 0;
    if (!check_given)
        argv.insert(argv.end(), {"--check-tris", "0"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(port);
    process_ = std::make_unique<Process>(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The socket listens before the board is open; "serving" is logged once both are.
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_->err().find("kq7d: serving ") != std::string::npos) {
            int fd = connect_to(socket_path_);
            if (fd >= 0) {
                close(fd);
                ready_ = true;
                return;
            }
        }
        if (process_->wait_for(std::chrono::milliseconds(10)))
            return; // it ended instead
    }
}

DaemonProcess::~DaemonProcess() {
    process_.reset(); // killed if still running
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool DaemonProcess::logged(const std::string &text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (process_->err().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        process_->read_line(std::chrono::milliseconds(20)); // moves the log along
    }
}

std::size_t DaemonProcess::count_in_log(const std::string &text) {
    process_->read_line(std::chrono::milliseconds(20));
    std::size_t n = 0;
    for (std::size_t at = process_->err().find(text); at != std::string::npos;
         at = process_->err().find(text, at + 1))
        ++n;
    return n;
}
