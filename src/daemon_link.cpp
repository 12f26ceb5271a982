#include "daemon_link.h"

#include "board.h"
#include "daemon_protocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kq7_detail {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll: -1 (for ever) without a timeout.
int left_ms(int timeout_ms, Clock::time_point deadline) {
    if (timeout_ms <= 0)
        return -1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
}

// Waits for the daemon's socket: false with ETIMEDOUT, with EINTR when a signal interrupts an
// interruptible board's wait, with ECANCELED once kq7_cancel ran, or with the error of poll.
bool wait_for(kq7_board *board, short events, Clock::time_point deadline) {
    for (;;) {
        struct pollfd p[2] = {{board->fd, events, 0}, {board->wake_fd, POLLIN, 0}};
        int n = poll(p, 2, left_ms(board->timeout_ms, deadline));
        if (n > 0 && p[1].revents)
            return !is_cancelled(board);
        if (n > 0)
            return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR || board->interruptible)
            return false;
    }
}

// The daemon went away (EPIPE, ECONNRESET, end of stream): to the caller, as a line that hung up.
bool daemon_gone() {
    if (errno != ENOMEM && errno != ENOBUFS)
        errno = EIO;
    return false;
}

// Sends what is left of the request line in board->daemon_output, taking off what goes.
bool send_pending(kq7_board *board, Clock::time_point deadline) {
    std::string &rest = board->daemon_output;
    while (!rest.empty()) {
        ssize_t n = ::send(board->fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            rest.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR && !board->interruptible)
            continue;
        if (n < 0 && errno == EINTR)
            return false;
        if (n < 0 && errno != EAGAIN)
            return daemon_gone();
        // The socket is full: a daemon that is slow to take requests.
        if (!wait_for(board, POLLOUT, deadline))
            return false;
    }
    return true;
}

// Reads what the daemon has sent: false with errno when it has gone (EIO).
bool take_input(kq7_board *board) {
    char buf[512];
    ssize_t n = recv(board->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
        errno = EPIPE; // the end of the stream: it has closed
    if (n <= 0 && errno != EINTR && errno != EAGAIN)
        return daemon_gone();
    if (n > 0)
        board->daemon_input.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Keeps an event line for kq7_next_event.
void keep_event(kq7_board *board, std::string line) {
    if (board->daemon_events.size() >= kq7_board::max_daemon_events)
        board->daemon_events.pop_front();
    board->daemon_events.push_back(std::move(line));
}

// The next answer, without its newline; false with errno on failure (EIO: daemon gone). Events
// answer no request: they are kept for kq7_next_event.
bool receive_line(kq7_board *board, std::string &line, Clock::time_point deadline) {
    for (;;) {
        while (kq7_protocol::take_line(board->daemon_input, line)) {
            if (kq7_protocol::kind_of(line) == kq7_protocol::LineKind::answer)
                return true;
            keep_event(board, line);
        }
        if (!wait_for(board, POLLIN, deadline) || !take_input(board))
            return false;
    }
}

// Sends a request line (with its newline) and takes its answer: false with errno on failure.
// The board's mutex is held.
bool exchange(kq7_board *board, const std::string &line, std::string &answer) {
    if (is_cancelled(board))
        return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(board->timeout_ms);
    // A request cut short by a timeout or a signal: the daemon has its beginning, and would read
    // the next request as the rest of it. It goes whole, and its answer is not ours.
    if (!board->daemon_output.empty()) {
        if (!send_pending(board, deadline))
            return false;
        ++board->unanswered;
    }
    // Answers still owed to requests that gave up here: they come first, and are not ours.
    while (board->unanswered > 0) {
        if (!receive_line(board, answer, deadline))
            return false;
        --board->unanswered;
    }
    board->daemon_output = line;
    if (!send_pending(board, deadline)) {
        if (board->daemon_output.size() == line.size())
            board->daemon_output.clear(); // none of it went: no request was made
        return false;
    }
    ++board->unanswered;
    if (!receive_line(board, answer, deadline))
        return false;
    --board->unanswered;
    return true;
}

} // namespace

bool is_daemon_socket(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

kq7_board *open_daemon(const char *path, const kq7_options &options) {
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
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    auto *board = new kq7_board;
    board->transport = kq7_transport::daemon;
    board->fd = fd;
    board->timeout_ms = options.timeout_ms;
    if ((board->wake_fd = make_wake_fd()) < 0) {
        int saved = errno;
        close(fd);
        delete board;
        errno = saved;
        return nullptr;
    }
    return board;
}

int close_daemon(kq7_board *board) {
    int result = close(board->fd);
    int saved = errno;
    delete board;
    errno = saved;
    return result;
}

int daemon_call(kq7_board *board, const kq7_operation &op, const long *operands) {
    std::lock_guard<std::mutex> hold(board->mutex);
    std::string answer;
    if (!exchange(board, kq7_protocol::request_line(op, operands) + '\n', answer))
        return -1;
    return kq7_protocol::result_of(op, answer);
}

int daemon_request(kq7_board *board, const std::string &line) {
    std::lock_guard<std::mutex> hold(board->mutex);
    std::string text;
    if (!exchange(board, line + '\n', text))
        return -1;
    kq7_protocol::Answer answer = kq7_protocol::parse_answer(text);
    if (answer.kind == kq7_protocol::Answer::Kind::ok)
        return 0;
    errno = answer.kind == kq7_protocol::Answer::Kind::error ? answer.error : EPROTO;
    return -1;
}

int daemon_next_event(kq7_board *board, int timeout_ms, std::string &reading, long &value) {
    std::lock_guard<std::mutex> hold(board->mutex);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (is_cancelled(board))
            return -1;
        while (!board->daemon_events.empty()) {
            std::string line = std::move(board->daemon_events.front());
            board->daemon_events.pop_front();
            if (kq7_protocol::parse_event(line, reading, value))
                return 0;
        }
        std::string line;
        bool took = false;
        while (kq7_protocol::take_line(board->daemon_input, line)) {
            if (kq7_protocol::kind_of(line) == kq7_protocol::LineKind::event) {
                keep_event(board, line);
                took = true;
            } else if (board->unanswered > 0) {
                --board->unanswered; // owed to a request that gave up: not ours
            }
        }
        if (took)
            continue;
        int wait = -1;
        if (timeout_ms >= 0) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
                          .count();
            wait = ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
        }
        struct pollfd p[2] = {{board->fd, POLLIN, 0}, {board->wake_fd, POLLIN, 0}};
        int n = poll(p, 2, wait);
        if (n < 0 && errno == EINTR && !board->interruptible)
            continue;
        if (n < 0)
            return -1;
        if (n > 0 && p[1].revents) {
            is_cancelled(board); // sets ECANCELED
            return -1;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (!take_input(board))
            return -1;
    }
}

} // namespace kq7_detail
