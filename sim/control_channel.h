// SPDX-License-Identifier: MIT
// The control channel: a Unix stream socket on which any number of clients send requests, a
// line each, and get an answer line for each, in order: "ok", or "error: " and why. What a
// request means is the world's business (world.h); this is the socket, the clients and their
// lines. A client that sends a line too long is answered with an error for it; one that stops
// reading its answers is not read from until it takes them, so that it never costs more than a
// line's worth of memory.
#pragma once

#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kq7sim {

class ControlChannel {
  public:
    static constexpr std::size_t max_line = 1024;
    static constexpr std::size_t max_clients = 64;

    ControlChannel() = default;
    // Removes the socket, unless another simulator has taken the path meanwhile.
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    // Serves at path, or says why it cannot.
    std::optional<std::string> open(const std::string &path);
    bool is_open() const { return listener_ >= 0; }
    // Appends its poll entries to fds.
    void poll_entries(std::vector<pollfd> &fds) const;
    // Serves what poll found on the entries it appended from `first` on: handle(line) is each
    // request's answer, without its newline.
    using Handler = std::function<std::string(const std::string &)>;
    void serve(const std::vector<pollfd> &fds, std::size_t first, const Handler &handle);

  private:
    struct Client {
        int fd;
        std::string in;        // received, not yet answered
        std::string out;       // answers the client has not taken yet
        bool too_long = false; // the line being received is over max_line: it is dropped
        bool gone = false;
    };
    void accept_clients();
    void read_client(Client &client, const Handler &handle);
    void answer_lines(Client &client, const Handler &handle);
    void write_client(Client &client);

    int listener_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<Client> clients_;
};

} // namespace kq7sim
