// SPDX-License-Identifier: MIT
// kq7d for tests and benchmarks: the daemon as a real process on a socket in a folder of its
// own, and clients that talk to it line by line as any program would.
#pragma once

#include "process.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A connection to a kq7d socket.
class DaemonClient {
  public:
    explicit DaemonClient(const std::string &socket_path);
    ~DaemonClient();
    DaemonClient(const DaemonClient &) = delete;
    DaemonClient &operator=(const DaemonClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends text as it is; false when the daemon has gone (or dropped this client).
    bool send(const std::string &text);
    // The next line without its newline, or nothing at the end of the stream or the timeout.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // request plus a newline, then its answer ("<no answer>" when none came).
    std::string ask(const std::string &request);
    // True when the daemon closes the connection within the timeout (lines before it ignored).
    bool closed_within(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
    std::string in_;
};

// kq7d PORT with the given options, serving on a socket in a fresh temporary folder (removed at
// the end); ready once it has the board open and its socket takes connections. Its periodic read
// of the directions is off (--check-tris 0) unless the options give --check-tris.
class DaemonProcess {
  public:
    // program: another build of kq7d (one behind a link-time seam); empty: kq7d itself.
    explicit DaemonProcess(const std::string &port, std::vector<std::string> options = {},
                           std::string socket_path = "", std::string program = "");
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    bool ready() const { return ready_; }
    const std::string &socket_path() const { return socket_path_; }
    const std::string &folder() const { return folder_; }
    Process &process() { return *process_; }
    // Whether the daemon's log holds text, waiting for it up to the timeout.
    bool logged(const std::string &text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How many times text appears in the log so far.
    std::size_t count_in_log(const std::string &text);

  private:
    std::string folder_;
    std::string socket_path_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};
