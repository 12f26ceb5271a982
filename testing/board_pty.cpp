// SPDX-License-Identifier: MIT
#include "board_pty.h"

#include "hex.h"
#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

Pty::Pty() {
    // The slave side is never opened here (openpty would open it): until the code under test
    // opens it, the master waits for bytes instead of reporting a hang-up.
    // Close-on-exec: a program the test starts must not keep the line up after the test hangs up.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    slave_path_ = ptsname(master_);
    // Start from settings unlike the library's (raw, 9600 baud, no flow control), so that what
    // it applies and what it restores are both visible. Raw also stops the slave echoing bytes
    // the test sends before anyone opens it.
    struct termios tio;
    tcgetattr(master_, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(master_, TCSANOW, &tio);
}

Pty::~Pty() { close_master(); }

void Pty::close_master() {
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

void Pty::send(const Bytes &bytes) {
    if (!kq7util::write_all(master_, bytes.data(), bytes.size()))
        throw std::runtime_error("write to the pty master failed");
}

Bytes Pty::receive(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {master_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        std::uint8_t buf[4096];
        std::size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = read(master_, buf, want);
        if (got <= 0) // EIO: no slave is open; nothing more can come until one is
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes Pty::drain(std::chrono::milliseconds quiet) {
    Bytes out;
    for (;;) {
        Bytes more = receive(4096, quiet);
        if (more.empty())
            return out;
        out.insert(out.end(), more.begin(), more.end());
    }
}

std::string hex(const Bytes &bytes) { return kq7util::hex(bytes.data(), bytes.size()); }
