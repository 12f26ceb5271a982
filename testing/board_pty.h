// SPDX-License-Identifier: MIT
// A real pseudo-terminal whose master side the test holds, playing the board, while the code
// under test opens the slave path as its serial port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    const std::string &slave_path() const { return slave_path_; }

    void send(const Bytes &bytes);
    // Up to n bytes, as many as arrive before the timeout.
    Bytes receive(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whatever arrives until the line has been quiet for the given time.
    Bytes drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
    void close_master();

  private:
    int master_ = -1;
    std::string slave_path_;
};

std::string hex(const Bytes &bytes);
