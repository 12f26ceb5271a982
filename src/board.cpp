// The serial line under a board: one system call per byte in each direction, a deadline per
// command or query when the board has a timeout, and the port's settings put back on close.

#include "board.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kq7_detail {

namespace {

using Clock = std::chrono::steady_clock;

// When the current command or query must be over; none without a timeout.
struct Deadline {
    // The clock is read only for a bounded wait: an unbounded byte costs no more than write(2).
    explicit Deadline(int timeout_ms) : bounded(timeout_ms > 0) {
        if (bounded)
            at = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    // Whichever of deadline and at comes first.
    Deadline(const Deadline &deadline, Clock::time_point until)
        : bounded(true), at(deadline.bounded ? std::min(deadline.at, until) : until) {}
    bool bounded;
    Clock::time_point at{};
    // Milliseconds left, rounded up so that a wait never ends before the deadline.
    int left() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count();
        return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
    }
};

// Waits until the board's line is ready for events or the deadline passes: 0 ready, -1 with
// ETIMEDOUT, ECANCELED (kq7_cancel) or the error of poll. A hang-up counts as ready: the read or
// write that follows reports it. An interruptible board always polls, since only a wait in
// poll(2) (never restarted after a signal handler) is sure to end when a signal comes; a line
// left non-blocking polls whenever asked to (always), as its read or write would not wait.
int wait_for(kq7_board *board, short events, const Deadline &deadline, bool always = false) {
    if (!always && !deadline.bounded && !board->interruptible)
        return 0;
    for (;;) {
        struct pollfd p[2] = {{board->fd, events, 0}, {board->wake_fd, POLLIN, 0}};
        int n = poll(p, board->wake_fd >= 0 ? 2 : 1, deadline.bounded ? deadline.left() : -1);
        if (n > 0 && p[1].revents)
            return is_cancelled(board) ? -1 : 0;
        if (n > 0)
            return 0;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR || board->interruptible)
            return -1;
    }
}

// Whether a system call that failed with errno should be made again.
bool retry(kq7_board *board) { return errno == EINTR && !board->interruptible; }

int put(kq7_board *board, std::uint8_t byte, const Deadline &deadline) {
    if (board->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (is_cancelled(board))
        return -1;
    // A line left non-blocking takes the byte at once while its buffer has room, so the write is
    // tried first and waited for only when the buffer is full (flow control holding it back):
    // one system call per byte, as a write on a blocking line, instead of a poll and a write.
    bool try_first = board->nonblocking;
    for (;;) {
        if (!try_first && wait_for(board, POLLOUT, deadline) < 0)
            return -1;
        ssize_t n = write(board->fd, &byte, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EAGAIN) {
            if (wait_for(board, POLLOUT, deadline, true) < 0)
                return -1;
            try_first = true;
            continue;
        }
        if (n < 0 && !retry(board))
            return -1;
        try_first = false;
    }
}

int get(kq7_board *board, const Deadline &deadline) {
    if (board->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (is_cancelled(board))
        return -1;
    // A reply is most often still on its way: the wait comes first.
    bool always = false;
    for (;;) {
        if (wait_for(board, POLLIN, deadline, always) < 0)
            return -1;
        std::uint8_t byte;
        ssize_t n = read(board->fd, &byte, 1);
        if (n == 1)
            return byte;
        // No byte: end of file, the other side hung up. A failure too, never a made-up reply.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        // A non-blocking line with nothing to read after all (another shared opener took it).
        always = errno == EAGAIN;
        if (!always && !retry(board))
            return -1;
    }
}

int get_word(kq7_board *board, const Deadline &deadline) {
    int high = get(board, deadline);
    if (high < 0)
        return -1;
    int low = get(board, deadline);
    if (low < 0) {
        if (errno == ETIMEDOUT)
            errno = EPROTO; // half a reply came: the board answered, but not in full
        return -1;
    }
    return high * 256 + low;
}

// How long after a query gave up its reply is still awaited: twice the timeout, and at least a
// second (for a board without a timeout, whose wait a signal ended). The rest of a reply already
// begun follows its first byte at once on a line that works (a byte takes 174 us at 57600
// baud), so it is awaited only as long as a USB adapter may hold a byte back.
std::chrono::milliseconds late_reply_bound(int timeout_ms, bool begun) {
    using std::chrono::milliseconds;
    if (begun)
        return milliseconds(100);
    return std::max(milliseconds(1000), 2 * milliseconds(timeout_ms));
}

// A query gave up with bytes of its reply still to come.
void owe(kq7_board *board, int bytes, bool begun) {
    int saved = errno;
    auto until = Clock::now() + late_reply_bound(board->timeout_ms, begun);
    board->owed_until = board->owed > 0 ? std::max(board->owed_until, until) : until;
    board->owed += bytes;
    errno = saved;
}

// Reads and drops the bytes still owed to queries that gave up, as they come, until their time
// is up. 0, or -1 when the deadline passed or the wait failed first (what is owed still is kept).
int pass_over_late_replies(kq7_board *board, const Deadline &deadline) {
    while (board->owed > 0) {
        if (get(board, Deadline(deadline, board->owed_until)) >= 0) {
            --board->owed;
            continue;
        }
        if (errno != ETIMEDOUT || Clock::now() < board->owed_until)
            return -1;
        board->owed = 0; // so late, they are not coming
    }
    return 0;
}

int send_locked(kq7_board *board, const Bytes &bytes, const Deadline &deadline) {
    for (int i = 0; i < bytes.size; ++i)
        if (put(board, bytes.data[i], deadline) < 0)
            return -1;
    return 0;
}

// The bytes of output that have not gone out yet: the driver's queue, and one more while the
// UART's transmitter still holds any (a UART that does flow control itself, as the PL011 does,
// takes a few bytes into its FIFO and holds them there while CTS is off, the queue empty).
// -1 when the driver cannot tell.
int pending_output(int fd) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0)
        return -1;
    unsigned int lsr = 0;
    // Only a UART knows TIOCSERGETLSR (a pseudo-terminal, a USB adapter: ENOTTY).
    if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT))
        ++queued;
    return queued;
}

// Waits while the board's output queue keeps going down, for as long as that takes, and gives up
// once it has not moved for the timeout: 0 when it is empty, else the errno of the loss.
int drain_while_moving(kq7_board *board) {
    int queued = pending_output(board->fd);
    if (queued < 0)
        return 0; // a driver that cannot tell: tcdrain alone
    const auto stall = std::chrono::milliseconds(board->timeout_ms);
    auto moved = Clock::now();
    while (queued > 0) {
        struct timespec nap = {0, 2000000};
        if (nanosleep(&nap, nullptr) != 0 && errno == EINTR && board->interruptible)
            return EINTR;
        int now_queued = pending_output(board->fd);
        if (now_queued < 0)
            return 0;
        if (now_queued < queued)
            moved = Clock::now();
        else if (Clock::now() - moved >= stall)
            return ETIMEDOUT; // held back by flow control as long as a write may be
        queued = now_queued;
    }
    return 0;
}

// Waits until the output queued has gone out: 0, or the errno of the loss (EINTR: a signal
// interrupted the wait; ETIMEDOUT: a board with a timeout held it back that long; else
// tcdrain's). A signal ends the wait of an interruptible board, and of the classic API's, whose
// callers have always had a signal end a drain that a board holding CTS off would make endless.
int drain(kq7_board *board) {
    if (board->timeout_ms > 0) {
        if (int lost = drain_while_moving(board))
            return lost;
    }
    // What is left now is at most what the UART holds: a board with a timeout drained the rest.
    while (tcdrain(board->fd) != 0) {
        if (errno != EINTR || board->interruptible || board->classic)
            return errno;
    }
    return 0;
}

// Closes a port that turned out unusable, keeping the errno that said why.
kq7_board *refuse(kq7_board *board) {
    int saved = errno;
    close(board->fd);
    delete board;
    errno = saved;
    return nullptr;
}

} // namespace

int make_wake_fd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? -1 : above_standard_descriptors(fd);
}

void cancel(kq7_board *board) {
    board->cancelled = true;
    if (board->wake_fd >= 0) {
        std::uint64_t one = 1;
        // Never read back: it stays readable, so later waits end at once too. An eventfd that is
        // full is readable already.
        ssize_t ignored = write(board->wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

bool is_cancelled(kq7_board *board) {
    if (!board->cancelled)
        return false;
    errno = ECANCELED;
    return true;
}

int above_standard_descriptors(int fd) {
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

kq7_board *open_board(const char *path, const kq7_options &options, bool classic) {
    if (!path || options.timeout_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Not blocking: a real port whose carrier line is down would hold a blocking open for ever.
    // Close-on-exec: programs the caller starts must not inherit the line. Never our controlling
    // terminal: the board must not send us signals.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    fd = above_standard_descriptors(fd);
    if (fd < 0)
        return nullptr;
    auto *board = new kq7_board;
    board->fd = fd;
    board->opener = getpid();
    board->timeout_ms = options.timeout_ms;
    board->classic = classic;
    if (!classic && (board->wake_fd = make_wake_fd()) < 0)
        return refuse(board);
    // A file that is not a terminal (a regular file, a disk) would be overwritten with command
    // bytes; tcgetattr's ENOTTY is the one reliable test.
    if (tcgetattr(fd, &board->saved) != 0)
        return refuse(board);
    // Two programs' commands interleaved on one line corrupt both: one user at a time, unless
    // every user agrees to share (a shared lock keeps an exclusive user out, and the reverse).
    if (flock(fd, (options.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        return refuse(board);
    }

    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = B57600 | CRTSCTS | CS8 | CLOCAL | CREAD;
    t.c_iflag = IGNPAR;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;  // a read returns as soon as one byte is there,
    t.c_cc[VTIME] = 0; // and waits for it as long as it takes

    tcflush(fd, TCIFLUSH); // a stale reply must not pair with our first query
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return refuse(board);
    // Configured with CLOCAL, the line no longer waits for a carrier: block as reads and writes
    // always have, unless every wait is in poll(2) anyway (see set_nonblocking).
    if (set_nonblocking(board, !classic && board->timeout_ms > 0) != 0)
        return refuse(board);
    return board;
}

int set_nonblocking(kq7_board *board, bool on) {
    int flags = fcntl(board->fd, F_GETFL);
    if (flags < 0 || fcntl(board->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
        return -1;
    board->nonblocking = on;
    return 0;
}

int close_board(kq7_board *board) {
    // A child after fork shares the opener's line, its settings and its lock: closing its copy
    // of the descriptor must leave all three to the opener (who may well still be using them).
    // The lock goes only with the last descriptor, so plain close keeps the opener's.
    if (getpid() != board->opener) {
        int result = close(board->fd);
        int saved = errno;
        delete board;
        errno = saved;
        return result;
    }
    // Output still queued must go out at the line's speed, with flow control, before the
    // settings go back: put back at once, the old settings would send it as they say. Output that
    // cannot go is dropped, and the settings go back at once; the loss is reported.
    int lost = drain(board);
    if (lost)
        tcflush(board->fd, TCOFLUSH);
    while (tcsetattr(board->fd, TCSANOW, &board->saved) != 0 && errno == EINTR) {
    }
    int result = close(board->fd);
    int saved = lost ? lost : errno;
    delete board;
    errno = saved;
    return lost ? -1 : result;
}

int send(kq7_board *board, const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(board->mutex);
    return send_locked(board, bytes, Deadline(board->timeout_ms));
}

int query(kq7_board *board, const Bytes &request, Reply reply) {
    std::lock_guard<std::mutex> hold(board->mutex);
    Deadline deadline(board->timeout_ms);
    if (board->classic) {
        if (send_locked(board, request, deadline) < 0)
            return -1;
        return reply == Reply::word ? get_word(board, deadline) : get(board, deadline);
    }
    // A reply only ever follows its request: the late replies to earlier queries come first, and
    // are not this one's. Whatever else waits is not a reply to anything.
    if (pass_over_late_replies(board, deadline) < 0)
        return -1;
    tcflush(board->fd, TCIFLUSH);
    if (send_locked(board, request, deadline) < 0)
        return -1;
    int high = get(board, deadline);
    if (high < 0) {
        owe(board, reply == Reply::word ? 2 : 1, false);
        return -1;
    }
    if (reply != Reply::word)
        return high;
    int low = get(board, deadline);
    if (low < 0) {
        owe(board, 1, true);
        if (errno == ETIMEDOUT)
            errno = EPROTO; // half a reply came: the board answered, but not in full
        return -1;
    }
    return high * 256 + low;
}

// A byte read by itself is the answer to a request sent by kq7_write: the late replies to
// earlier queries come before it.
int read_byte(kq7_board *board) {
    std::lock_guard<std::mutex> hold(board->mutex);
    Deadline deadline(board->timeout_ms);
    if (pass_over_late_replies(board, deadline) < 0)
        return -1;
    return get(board, deadline);
}

int read_word(kq7_board *board) {
    std::lock_guard<std::mutex> hold(board->mutex);
    Deadline deadline(board->timeout_ms);
    if (pass_over_late_replies(board, deadline) < 0)
        return -1;
    return get_word(board, deadline);
}

int held_back(kq7_board *board) {
    std::lock_guard<std::mutex> hold(board->mutex);
    if (is_cancelled(board))
        return -1;
    int pending = pending_output(board->fd);
    if (pending < 0)
        return -1;
    if (pending == 0)
        return 0; // nothing to hold back, whatever CTS says
    int lines = 0;
    if (ioctl(board->fd, TIOCMGET, &lines) < 0)
        return -1;
    return (lines & TIOCM_CTS) ? 0 : 1;
}

int ready(kq7_board *board) {
    std::lock_guard<std::mutex> hold(board->mutex);
    if (is_cancelled(board))
        return -1;
    usleep(100);
    int lines = 0;
    if (ioctl(board->fd, TIOCMGET, &lines) < 0)
        return -1;
    return (lines & TIOCM_CTS) ? 1 : 0;
}

} // namespace kq7_detail
