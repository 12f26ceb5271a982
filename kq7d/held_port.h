// SPDX-License-Identifier: MIT
// The board's port as kq7d holds it: the library's board, opened on exactly the device that was
// looked at by name (through /proc/self/fd, so that no other device can take the name between
// the look and the open), and a descriptor of kq7d's own on the same device, for what the
// library's API leaves out: waiting until written bytes have left the host.
#pragma once

#include "port_identity.h"

#include <memory>
#include <optional>
#include <string>

struct kq7_board;

namespace kq7d {

class HeldPort {
  public:
    enum class Outcome { opened, other_device, failed };

    // Opens the device name leads to. With held, only when it is that board again
    // (same_board); otherwise other_device, found saying what is there, and nothing is opened.
    // failed: error says why.
    static Outcome open(const std::string &name, int timeout_ms, const PortIdentity *held,
                        std::unique_ptr<HeldPort> &port, PortIdentity &found, std::string &error);
    ~HeldPort(); // restores the port's settings and closes it
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;

    kq7_board *board() const { return board_; }
    const PortIdentity &identity() const { return identity_; }
    // Why the name no longer leads to the device held (what it leads to now), or nothing while
    // it does.
    std::optional<std::string> why_not_named() const;
    // Waits until what was written has left the host (the kernel's queue and the device's own
    // are empty), at most timeout_ms: 0, or -1 with errno (ETIMEDOUT: the line held it back).
    int drain(int timeout_ms) const;

  private:
    HeldPort(std::string name, kq7_board *board, int line_fd, PortIdentity identity);

    std::string name_;
    kq7_board *board_;
    int line_fd_;
    PortIdentity identity_;
};

} // namespace kq7d
