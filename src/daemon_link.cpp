// SPDX-License-Identifier: MIT
#include "daemon_link.h"

#include "daemon_protocol.h"
#include "error_detail.h"
#include "unknown_outcome.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kq7_detail {

namespace {

// The daemon went away (EPIPE, ECONNRESET, end of stream): to the caller, as a line that hung up.
int daemon_gone() {
    if (errno != ENOMEM && errno != ENOBUFS)
        errno = EIO;
    return -1;
}

// A kq7d from before request lines carried their caller's deadline takes "@MS" for a command's
// name: "error EINVAL: unknown command '@1500'; known commands: ...".
bool refuses_deadlines(const std::string &answer) {
    kq7wire::Answer got = kq7wire::parse_answer(answer);
    return got.kind == kq7wire::Answer::Kind::error && got.error == EINVAL &&
           got.message.rfind("unknown command '@", 0) == 0;
}

} // namespace

// Sends what is left of the request line in output_, taking off what goes: 0, or -1 with errno.
int DaemonLink::send_pending(const Deadline &deadline) {
    while (!output_.empty()) {
        ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            output_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && interrupts.retry())
            continue;
        if (n < 0 && errno == EINTR)
            return -1;
        if (n < 0 && errno != EAGAIN)
            return daemon_gone();
        // The socket is full: a daemon that is slow to take requests.
        if (interrupts.wait_for(fd_, POLLOUT, deadline) < 0)
            return -1;
    }
    return 0;
}

// Reads what the daemon has sent: 0, or -1 with errno when it has gone (EIO).
int DaemonLink::take_input() {
    char buf[512];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
        errno = EPIPE; // the end of the stream: it has closed
    if (n <= 0 && errno != EINTR && errno != EAGAIN)
        return daemon_gone();
    if (n > 0)
        input_.append(buf, static_cast<std::size_t>(n));
    return 0;
}

// The next answer, without its newline: 0, or -1 with errno (EIO: daemon gone). Events answer
// no request: they are kept for next_event.
int DaemonLink::receive_answer(std::string &line, const Deadline &deadline) {
    for (;;) {
        while (kq7wire::take_line(input_, line)) {
            if (kq7wire::kind_of(line) == kq7wire::LineKind::answer)
                return 0;
            events_.keep_line(line);
        }
        if (interrupts.wait_for(fd_, POLLIN, deadline) < 0 || take_input() < 0)
            return -1;
    }
}

bool is_daemon_socket(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

DaemonLink *DaemonLink::open(const char *path, const kq7_options &options) {
    if (options.timeout_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    fd = above_standard_descriptors(fd);
    if (fd < 0)
        return nullptr;
    auto *link = new DaemonLink;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        !link->interrupts.make_wake_fd()) {
        int saved = errno;
        ::close(fd);
        delete link;
        errno = saved;
        return nullptr;
    }
    link->fd_ = fd;
    link->timeout_ms_ = options.timeout_ms;
    return link;
}

int DaemonLink::close() { return ::close(fd_); }

// Sends a request line and takes its answer: 0, or -1 with errno. In the caller's turn.
int DaemonLink::exchange(const std::string &line, const Deadline &deadline, std::string &answer) {
    if (interrupts.is_cancelled())
        return -1;
    went_ = false;
    // A request cut short by a timeout or a signal: the daemon has its beginning, and would read
    // the next request as the rest of it. It goes whole, and its answer is not ours.
    if (!output_.empty()) {
        if (send_pending(deadline) < 0)
            return -1;
        ++unanswered_;
    }
    // Answers still owed to requests that gave up here: they come first, and are not ours.
    while (unanswered_ > 0) {
        if (receive_answer(answer, deadline) < 0)
            return -1;
        --unanswered_;
    }
    // What is left of the caller's time once the owed answers are in: kq7d's answer is due
    // within it.
    bool timed = deadline.bounded && timed_lines_ != TimedLines::refused;
    std::string request = timed ? kq7wire::timed_request(line, deadline.left()) : line;
    output_ = request + '\n';
    if (send_pending(deadline) < 0) {
        if (output_.size() == request.size() + 1)
            output_.clear(); // none of it went: no request was made
        else
            went_ = true; // the rest goes with the next request
        return -1;
    }
    went_ = true;
    ++unanswered_;
    if (receive_answer(answer, deadline) < 0)
        return -1;
    --unanswered_;
    if (timed && timed_lines_ == TimedLines::unknown) {
        if (refuses_deadlines(answer)) {
            timed_lines_ = TimedLines::refused; // the request did not run: it goes again, plain
            return exchange(line, deadline, answer);
        }
        timed_lines_ = TimedLines::read;
    }
    return 0;
}

// A request that went (whole, or its beginning, the rest to follow with the next) and got no
// answer in time may have been applied, or may be yet: the detail says so.
std::optional<std::string> DaemonLink::ask(const std::string &line, const Deadline &deadline) {
    std::string answer;
    if (exchange(line, deadline, answer) < 0) {
        int e = errno;
        if (e == ETIMEDOUT && went_)
            set_error_detail(unknown_outcome(line));
        errno = e;
        return std::nullopt;
    }
    return answer;
}

int DaemonLink::wait_event(Event &event, const Deadline &deadline) {
    for (;;) {
        if (interrupts.is_cancelled())
            return -1;
        if (events_.take(event))
            return 0;
        std::string line;
        while (kq7wire::take_line(input_, line)) {
            if (kq7wire::kind_of(line) == kq7wire::LineKind::event)
                events_.keep_line(line);
            else if (unanswered_ > 0)
                --unanswered_; // owed to a request that gave up: not ours
        }
        if (!events_.empty())
            continue;
        if (interrupts.wait_for(fd_, POLLIN, deadline) < 0 || take_input() < 0)
            return -1;
    }
}

} // namespace kq7_detail
