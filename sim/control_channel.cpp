// SPDX-License-Identifier: MIT
#include "control_channel.h"

#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq7sim {

ControlChannel::~ControlChannel() {
    for (Client &c : clients_)
        close(c.fd);
    if (listener_ < 0)
        return;
    close(listener_);
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(path_.c_str()); // ours still, not a successor's
}

std::optional<std::string> ControlChannel::open(const std::string &path) {
    if (auto error = kq7util::listen_unix(path, "kq7sim", listener_))
        return error;
    path_ = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    return std::nullopt;
}

void ControlChannel::poll_entries(std::vector<pollfd> &fds) const {
    if (listener_ < 0)
        return;
    fds.push_back({clients_.size() < max_clients ? listener_ : -1, POLLIN, 0});
    // A client with answers it has not taken is waited on for room, not read from.
    for (const Client &c : clients_)
        fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
}

void ControlChannel::serve(const std::vector<pollfd> &fds, std::size_t first,
                           const Handler &handle) {
    if (listener_ < 0)
        return;
    bool incoming = fds[first].revents & POLLIN;
    for (std::size_t i = 0; i < clients_.size() && first + 1 + i < fds.size(); ++i) {
        Client &c = clients_[i];
        short got = fds[first + 1 + i].revents;
        if (got & POLLOUT) {
            write_client(c);
            answer_lines(c, handle); // the lines held back while it did not read
        } else if (got & (POLLIN | POLLHUP | POLLERR)) {
            read_client(c, handle);
        }
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const Client &c) {
                                      if (c.gone)
                                          close(c.fd);
                                      return c.gone;
                                  }),
                   clients_.end());
    if (incoming)
        accept_clients();
}

void ControlChannel::accept_clients() {
    while (clients_.size() < max_clients) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        clients_.push_back(Client{fd, {}, {}});
    }
}

void ControlChannel::read_client(Client &c, const Handler &handle) {
    char buf[4096];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n == 0 && !c.in.empty() && !c.too_long) {
        c.in += '\n'; // the last line, ended by the client's end
        answer_lines(c, handle);
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.gone = true;
        return;
    }
    if (n > 0)
        c.in.append(buf, static_cast<std::size_t>(n));
    answer_lines(c, handle);
}

// Answers the complete lines received, while the client takes its answers.
void ControlChannel::answer_lines(Client &c, const Handler &handle) {
    std::size_t from = 0;
    while (c.out.empty() && !c.gone) {
        std::size_t end = c.in.find('\n', from);
        if (end == std::string::npos)
            break;
        std::string line = c.in.substr(from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); // from a terminal program that ends lines so
        if (c.too_long || line.size() > max_line) {
            c.too_long = false;
            c.out = "error: line too long (over " + std::to_string(max_line) + " bytes)\n";
        } else {
            c.out = handle(line) + "\n";
        }
        write_client(c);
    }
    c.in.erase(0, from);
    if (c.in.size() > max_line && c.in.find('\n') == std::string::npos) {
        c.too_long = true; // the rest of it is dropped as it comes, and answered at its end
        c.in.clear();
    }
}

void ControlChannel::write_client(Client &c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            c.gone = true;
        if (n <= 0)
            return;
        c.out.erase(0, static_cast<std::size_t>(n));
    }
}

} // namespace kq7sim
