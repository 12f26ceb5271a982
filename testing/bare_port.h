// SPDX-License-Identifier: MIT
// A port opened without the library, raw, for the fault modes: the library would wait for ever
// for a reply that never comes, by design.
#pragma once

#include "board_pty.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

class BarePort {
  public:
    explicit BarePort(const std::string &path, int flags = 0) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags);
        struct termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~BarePort() { close(fd_); }
    BarePort(const BarePort &) = delete;
    BarePort &operator=(const BarePort &) = delete;

    int fd() const { return fd_; }
    bool send(std::uint8_t b) { return write(fd_, &b, 1) == 1; }
    // All of bytes, unless the line stops taking them for `stall`: a board that hangs must
    // fail the test, not hang it.
    bool send(const Bytes &bytes, std::chrono::milliseconds stall = std::chrono::seconds(5)) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            struct pollfd p = {fd_, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(stall.count())) != 1)
                return false;
            int flags = fcntl(fd_, F_GETFL);
            fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
            ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            fcntl(fd_, F_SETFL, flags);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // What arrives until the line has been quiet for `wait`.
    Bytes receive(std::chrono::milliseconds wait) {
        Bytes got;
        struct pollfd p = {fd_, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
            std::uint8_t buf[256];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

  private:
    int fd_;
};
