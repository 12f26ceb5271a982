// SPDX-License-Identifier: MIT
// A client of kq7sim's control socket for the tests: a line out, its answer line back.
#pragma once

#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SimControl {
  public:
    explicit SimControl(const std::string &path) {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SimControl() {
        if (fd_ >= 0)
            close(fd_);
    }
    SimControl(const SimControl &) = delete;
    SimControl &operator=(const SimControl &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends text as it is (lines of it need their own newlines).
    bool send(const std::string &text) {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(text.size());
    }
    // The next answer line, without its newline; nothing when none comes within `wait`.
    std::optional<std::string> answer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        for (;;) {
            std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (fd_ < 0 || poll(&p, 1, static_cast<int>(wait.count())) != 1)
                return std::nullopt;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // One request and its answer ("(no answer)" when none came).
    std::string ask(const std::string &line) {
        if (!send(line + "\n"))
            return "(not sent)";
        return answer().value_or("(no answer)");
    }

  private:
    int fd_ = -1;
    std::string pending_;
};
