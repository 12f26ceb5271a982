#include "daemon_link.h"

#include "board.h"
#include "request_lines.h"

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

// The next answer line, without its newline; false with errno on failure (EIO: daemon gone).
bool receive_line(kq7_board *board, std::string &line, Clock::time_point deadline) {
    for (;;) {
        std::size_t nl = board->daemon_input.find('\n');
        if (nl != std::string::npos) {
            line = board->daemon_input.substr(0, nl);
            board->daemon_input.erase(0, nl + 1);
            return true;
        }
        if (!wait_for(board, POLLIN, deadline))
            return false;
        char buf[512];
        ssize_t n = recv(board->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            errno = EPIPE; // the end of the stream: it has closed
        if (n <= 0 && errno != EINTR && errno != EAGAIN)
            return daemon_gone();
        if (n > 0)
            board->daemon_input.append(buf, static_cast<std::size_t>(n));
    }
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
    if (is_cancelled(board))
        return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(board->timeout_ms);
    std::string answer;
    // A request cut short by a timeout or a signal: the daemon has its beginning, and would read
    // the next request as the rest of it. It goes whole, and its answer is not ours.
    if (!board->daemon_output.empty()) {
        if (!send_pending(board, deadline))
            return -1;
        ++board->unanswered;
    }
    // Answers still owed to requests that gave up here: they come first, and are not ours.
    while (board->unanswered > 0) {
        if (!receive_line(board, answer, deadline))
            return -1;
        --board->unanswered;
    }
    std::string line = request_line(op, operands) + '\n';
    board->daemon_output = line;
    if (!send_pending(board, deadline)) {
        if (board->daemon_output.size() == line.size())
            board->daemon_output.clear(); // none of it went: no request was made
        return -1;
    }
    ++board->unanswered;
    if (!receive_line(board, answer, deadline))
        return -1;
    --board->unanswered;
    return result_of(op, answer);
}

} // namespace kq7_detail
