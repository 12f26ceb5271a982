// SPDX-License-Identifier: MIT
#include "socket_server.h"

#include "daemon_protocol.h"
#include "log.h"
#include "request_metrics.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kq7d {

namespace {

// The kernel's share of a client's unread answers: kept small, so that "pending output" is
// mostly the daemon's own buffer and a client that stops reading is found soon.
constexpr int socket_send_buffer = 16 * 1024;

// An answer line as it goes to the client.
std::string line_of(const std::string &answer) { return answer + '\n'; }

std::string stopping() { return line_of(kq7wire::error_answer(ESHUTDOWN, "kq7d is stopping")); }

} // namespace

SocketServer::SocketServer(int listen_fd, BoardWorker &worker, Watches &watches, bool verbose,
                           Limits limits)
    : listen_fd_(listen_fd), worker_(worker), watches_(watches), verbose_(verbose),
      limits_(limits) {
    worker_.attach(*this);
}

SocketServer::~SocketServer() {
    for (auto &entry : clients_)
        if (!entry.second.gone)
            close(entry.second.fd);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void SocketServer::add_descriptors(std::vector<pollfd> &fds) {
    reap();
    poll_began_ = kq7wire::Clock::now();
    fds.push_back({listen_fd_, POLLIN, 0});
    polled_.clear();
    for (auto &[id, c] : clients_) {
        short events = 0;
        if (!c.input_ended && c.session->owed() < limits_.max_in_flight)
            events |= POLLIN;
        if (!c.out.empty())
            events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        polled_.push_back(id);
    }
}

void SocketServer::handle(const pollfd *fds, std::size_t count) {
    if (count > 0 && fds[0].revents)
        accept_clients();
    for (std::size_t i = 1; i < count && i - 1 < polled_.size(); ++i) {
        Id id = polled_[i - 1];
        auto it = clients_.find(id);
        short revents = fds[i].revents;
        if (it == clients_.end() || it->second.gone || !revents)
            continue;
        if (((revents & POLLOUT) && !write_to(it->second)) ||
            ((revents & (POLLHUP | POLLERR)) && it->second.input_ended)) {
            drop(id, ""); // gone, or gone away altogether after its last line
            continue;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR))
            read_from(id, it->second);
    }
    close_finished();
    looked_ = kq7wire::Clock::now();
    runs_at_look_ = worker_.runs();
}

void SocketServer::finish() {
    // Lines that came while the last request ran never reached the worker, nor those that
    // waited for a place: each still gets its one answer.
    for (auto &[id, c] : clients_) {
        if (c.gone)
            continue;
        char buf[4096];
        ssize_t n = 0;
        while (!c.input_ended && (n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            c.in.append(buf, static_cast<std::size_t>(n));
        bool ended = c.input_ended || n == 0;
        for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos; c.in.erase(0, nl + 1))
            c.out += stopping();
        if (ended && !c.in.empty()) // a last line without its newline
            c.out += stopping();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        std::vector<pollfd> fds;
        for (auto &[id, c] : clients_)
            if (!c.gone && !c.out.empty())
                fds.push_back({c.fd, POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0 ||
            poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0)
            break;
        for (auto &[id, c] : clients_)
            if (!c.gone && !c.out.empty() && !write_to(c))
                c.out.clear();
    }
    for (auto &entry : clients_)
        if (!entry.second.gone)
            close(entry.second.fd);
    clients_.clear();
    gone_ = 0;
}

void SocketServer::accept_clients() {
    reap(); // the places of clients dropped since the last look are free again
    // A bounded number at a time: clients that connect as fast as they are taken (or refused)
    // must not keep the worker from its requests, nor from stopping.
    for (std::size_t taken = 0; taken < limits_.max_clients; ++taken) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                log(std::string("accept: ") + std::strerror(errno));
            return;
        }
        if (clients_.size() - gone_ >= limits_.max_clients) {
            std::string why = line_of(kq7wire::error_answer(
                EBUSY, "too many clients (at most " + std::to_string(limits_.max_clients) +
                           "); try again later"));
            ssize_t ignored = send(fd, why.data(), why.size(), MSG_NOSIGNAL);
            (void)ignored;
            close(fd);
            if (!refusing_)
                log("refusing clients: " + std::to_string(limits_.max_clients) +
                    " are connected already");
            refusing_ = true;
            continue;
        }
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_send_buffer, sizeof socket_send_buffer);
        Id id = next_id_++;
        Client &c = clients_[id];
        c.fd = fd;
        c.session = std::make_unique<Session>(
            worker_, &watches_, [this, id](const std::string &reading, long value) {
                take_event(id, kq7wire::event_line(reading, value));
            });
        if (verbose_)
            log("client " + std::to_string(id) + " connected");
    }
}

void SocketServer::read_from(Id id, Client &client) {
    char buf[4096];
    ssize_t n = recv(client.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        drop(id, "");
        return;
    }
    if (n == 0) {
        client.input_ended = true; // it may still be waiting for its answers
    } else {
        // The clients are read between requests: bytes found there at once after one ran may
        // have come at any time while it did, so their deadlines count from the look before it,
        // and a caller that gave up meanwhile is never served late. A poll that waited first
        // was woken by bytes as they came: those came just now.
        if (client.in.empty()) {
            auto now = kq7wire::Clock::now();
            bool found_at_once = now - poll_began_ < std::chrono::milliseconds(1);
            client.in_since = worker_.runs() != runs_at_look_ && found_at_once ? looked_ : now;
        }
        client.in.append(buf, static_cast<std::size_t>(n));
    }
    take_lines(id, client);
    if (!client.gone)
        check_length(id, client);
}

// Queues the client's complete lines (and, once its input has ended, a last line without its
// newline) while it has fewer than its share queued; the rest wait in its buffer, and are taken
// as its answers come.
void SocketServer::take_lines(Id id, Client &client) {
    if (client.taking)
        return; // an answer given at once, from inside submit below: the loop goes on
    client.taking = true;
    while (!client.gone && client.session->owed() < limits_.max_in_flight && !client.in.empty()) {
        std::size_t nl = client.in.find('\n');
        if (nl == std::string::npos && !client.input_ended)
            break;
        std::size_t end = nl == std::string::npos ? client.in.size() : nl;
        std::size_t size = end > 0 && client.in[end - 1] == '\r' ? end - 1 : end;
        if (!check_length(id, client))
            break;
        std::string line = client.in.substr(0, size);
        client.in.erase(0, nl == std::string::npos ? end : end + 1);
        client.session->take(std::move(line),
                             RequestMetrics::process().timed(FrontEnd::socket,
                                                             [this, id](const std::string &answer) {
                                                                 take_answer(id, answer);
                                                             }),
                             client.in_since);
    }
    client.taking = false;
}

// The first line waiting in the client's buffer, whole or not, must not be longer than a
// request may be; a CR at its end may be the first half of its CR LF. False once dropped.
bool SocketServer::check_length(Id id, Client &client) {
    std::size_t nl = client.in.find('\n');
    std::size_t end = nl == std::string::npos ? client.in.size() : nl;
    std::size_t size = end > 0 && client.in[end - 1] == '\r' ? end - 1 : end;
    if (size <= limits_.max_line)
        return true;
    std::string limit = std::to_string(limits_.max_line);
    drop(id, "a request longer than " + limit + " bytes",
         line_of(kq7wire::error_answer(EMSGSIZE, "request longer than " + limit + " bytes")));
    return false;
}

// On the worker thread, as the answer is made: straight to the client's socket. Also from
// inside submit, under take_lines, when the worker is stopping.
void SocketServer::take_answer(Id id, const std::string &answer) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.gone)
        return; // gone while its request ran
    Client &c = it->second;
    c.out += line_of(answer);
    if (!write_to(c)) {
        drop(id, "");
        return;
    }
    if (c.out.size() > limits_.max_pending_output) {
        drop(id, "it does not read its answers (more than " +
                     std::to_string(limits_.max_pending_output) + " bytes pending)");
        return;
    }
    take_lines(id, c); // a place is free for a line that waited
    if (!c.gone)
        close_if_finished(id, c);
}

// On the worker's thread: an event line for the client, among its answers.
void SocketServer::take_event(Id id, const std::string &line) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.gone)
        return;
    Client &c = it->second;
    c.out += line;
    c.out += '\n';
    if (!write_to(c))
        drop(id, "");
    else if (c.out.size() > limits_.max_pending_output)
        drop(id, "it does not read its events (more than " +
                     std::to_string(limits_.max_pending_output) + " bytes pending)");
}

bool SocketServer::write_to(Client &client) {
    while (!client.out.empty()) {
        ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        client.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void SocketServer::drop(Id id, const std::string &why, const std::string &last_words) {
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.gone)
        return;
    Client &c = it->second;
    if (!last_words.empty()) {
        ssize_t ignored = send(c.fd, last_words.data(), last_words.size(), MSG_NOSIGNAL);
        (void)ignored;
    }
    if (!why.empty())
        log("client " + std::to_string(id) + " dropped: " + why);
    else if (verbose_)
        log("client " + std::to_string(id) + " left");
    c.session->end();
    close(c.fd);
    c.fd = -1;
    c.gone = true;
    c.in.clear();
    c.out.clear();
    ++gone_;
    if (clients_.size() - gone_ < limits_.max_clients)
        refusing_ = false;
}

// A client that has shut its side is closed once every line of it is answered and the answers
// are out: its end of file tells it so.
void SocketServer::close_if_finished(Id id, Client &client) {
    if (client.input_ended && client.in.empty() && client.session->owed() == 0 &&
        client.out.empty())
        drop(id, "");
}

void SocketServer::close_finished() {
    for (auto &[id, c] : clients_)
        if (!c.gone)
            close_if_finished(id, c);
}

void SocketServer::reap() {
    for (auto it = clients_.begin(); it != clients_.end();)
        it = it->second.gone ? clients_.erase(it) : std::next(it);
    gone_ = 0;
}

} // namespace kq7d
