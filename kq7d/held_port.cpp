// SPDX-License-Identifier: MIT
#include "held_port.h"

#include "kq7.h"
#include "port_messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kq7d {

namespace {

// A byte's time on the line at 57600 baud, ten bits with its start and stop bits.
constexpr std::chrono::microseconds byte_time(174);

} // namespace

HeldPort::Outcome HeldPort::open(const std::string &name, int timeout_ms, const PortIdentity *held,
                                 std::unique_ptr<HeldPort> &port, PortIdentity &found,
                                 std::string &error) {
    // The name's link looked at before and after the device is taken by it: a link changed in
    // between leaves the two unmatched, and the next try looks again.
    LinkIdentity before, after;
    if (!link_identity(name, before)) {
        error = std::strerror(errno);
        return Outcome::failed;
    }
    int path_fd = ::open(name.c_str(), O_PATH | O_CLOEXEC); // the device, not opened as one
    if (path_fd < 0) {
        error = std::strerror(errno);
        return Outcome::failed;
    }
    if (!link_identity(name, after) || after != before) {
        close(path_fd);
        error = "the name changed while it was looked at";
        return Outcome::failed;
    }
    found = identify(path_fd, after);
    if (held && !same_board(*held, found)) {
        close(path_fd);
        return Outcome::other_device;
    }
    std::string through = "/proc/self/fd/" + std::to_string(path_fd);
    kq7_options options{};
    options.timeout_ms = timeout_ms;
    kq7_board *board = kq7_open(through.c_str(), &options);
    int line_fd =
        board ? ::open(through.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    int e = errno;
    bool no_proc = line_fd < 0 && e == ENOENT && access("/proc/self/fd", F_OK) != 0;
    close(path_fd);
    if (line_fd < 0) {
        if (board)
            kq7_close(board);
        error = no_proc ? "/proc is not mounted, and kq7d opens its port through /proc/self/fd"
                        : kq7util::why_not_open(name, e);
        return Outcome::failed;
    }
    port.reset(new HeldPort(name, board, line_fd, found));
    return Outcome::opened;
}

HeldPort::HeldPort(std::string name, kq7_board *board, int line_fd, PortIdentity identity)
    : name_(std::move(name)), board_(board), line_fd_(line_fd), identity_(std::move(identity)) {}

HeldPort::~HeldPort() {
    kq7_close(board_); // puts the port's settings back
    close(line_fd_);
}

std::optional<std::string> HeldPort::why_not_named() const {
    struct stat st;
    if (stat(name_.c_str(), &st) != 0)
        return std::string("the port's name leads nowhere: ") + std::strerror(errno);
    if (!S_ISCHR(st.st_mode) || st.st_rdev != identity_.device)
        return "the port's name leads to another device";
    return std::nullopt;
}

int HeldPort::drain(int timeout_ms) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // tcdrain would wait for ever for a line whose flow control holds its output back: the
    // kernel's queue is watched instead, until it is empty or the time is up. (Not the UART's
    // transmitter-empty bit as well, as the library's drain does: an emulated USB adapter that
    // never sets it would fail every write, where tcdrain returns.)
    for (;;) {
        int queued = 0;
        if (ioctl(line_fd_, TIOCOUTQ, &queued) != 0)
            return -1;
        if (queued <= 0)
            break;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>({left, byte_time * queued, std::chrono::milliseconds(5)}));
    }
    // The last bytes, in the device's own buffer and shift register: at most a few of them.
    while (tcdrain(line_fd_) != 0)
        if (errno != EINTR)
            return -1;
    return 0;
}

} // namespace kq7d
