// SPDX-License-Identifier: MIT
#include "serial_line.h"

#include "output_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kq7_detail {

namespace {

// How long after a query gave up its reply is still awaited: twice the timeout, and at least a
// second (for a board without a timeout, whose wait a signal ended). The rest of a word whose
// first byte came is awaited as long: a board slow to send its second byte is as slow as one
// slow to answer at all, and the byte it owes, taken for the next query's, would pair two
// queries' answers.
std::chrono::milliseconds late_reply_bound(int timeout_ms) {
    using std::chrono::milliseconds;
    return std::max(milliseconds(1000), 2 * milliseconds(timeout_ms));
}

// The bytes of output that have not gone out yet: the driver's queue, and one more while the
// UART's transmitter still holds any (a UART that does flow control itself, as the PL011 does,
// takes a few bytes into its FIFO and holds them there while CTS is off, the queue empty).
// -1 when the driver cannot tell.
// Closes a port that turned out unusable, keeping the errno that said why.
SerialLine *refuse(SerialLine *line, int fd) {
    int saved = errno;
    ::close(fd);
    delete line;
    errno = saved;
    return nullptr;
}

} // namespace

// A blocking line needs a wait in poll only for a deadline, or so that a signal ends it; a line
// left non-blocking polls whenever asked to (always), as its read or write would not wait.
int SerialLine::wait_for(short events, const Deadline &deadline, bool always) {
    if (!always && !deadline.bounded && !interrupts.interruptible)
        return 0;
    return interrupts.wait_for(fd_, events, deadline);
}

// Makes the line's descriptor non-blocking (on) or blocking, as its waits need: 0, or -1 with
// errno set.
int SerialLine::set_nonblocking(bool on) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
        return -1;
    nonblocking_ = on;
    return 0;
}

int SerialLine::set_interruptible(bool on) {
    Transport::set_interruptible(on);
    // An interruptible wait is always in poll(2), so its line may as well not block; one with a
    // timeout does not block already.
    if (timeout_ms_ == 0)
        return set_nonblocking(on);
    return 0;
}

int SerialLine::put(std::uint8_t byte, const Deadline &deadline) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (interrupts.is_cancelled())
        return -1;
    // A line left non-blocking takes the byte at once while its buffer has room, so the write is
    // tried first and waited for only when the buffer is full (flow control holding it back):
    // one system call per byte, as a write on a blocking line, instead of a poll and a write.
    bool try_first = nonblocking_;
    for (;;) {
        if (!try_first && wait_for(POLLOUT, deadline) < 0)
            return -1;
        ssize_t n = write(fd_, &byte, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EAGAIN) {
            if (wait_for(POLLOUT, deadline, true) < 0)
                return -1;
            try_first = true;
            continue;
        }
        if (n < 0 && !interrupts.retry())
            return -1;
        try_first = false;
    }
}

int SerialLine::get(const Deadline &deadline) {
    std::uint8_t byte;
    return get_some(&byte, 1, deadline) < 0 ? -1 : byte;
}

// Reads what has come of the next most bytes, at least one: a word whose two bytes are both
// there already is one poll and one read, not two of each.
int SerialLine::get_some(std::uint8_t *bytes, int most, const Deadline &deadline) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (interrupts.is_cancelled())
        return -1;
    // A reply is most often still on its way: the wait comes first.
    bool always = false;
    for (;;) {
        if (wait_for(POLLIN, deadline, always) < 0)
            return -1;
        ssize_t n = read(fd_, bytes, static_cast<std::size_t>(most));
        if (n > 0)
            return static_cast<int>(n);
        // No byte: end of file, the other side hung up. A failure too, never a made-up reply.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        // A non-blocking line with nothing to read after all (another shared opener took it).
        always = errno == EAGAIN;
        if (!always && !interrupts.retry())
            return -1;
    }
}

// A word, high byte first; -1 when it did not come whole. owed: how many of its bytes had not
// come when it gave up (2 or 1), for the caller who passes them over when they come.
int SerialLine::get_word(const Deadline &deadline, int *owed) {
    std::uint8_t word[2];
    int got = get_some(word, 2, deadline);
    if (got < 0) {
        if (owed)
            *owed = 2;
        return -1;
    }
    if (got == 1 && get_some(word + 1, 1, deadline) < 0) {
        if (owed)
            *owed = 1;
        if (errno == ETIMEDOUT)
            errno = EPROTO; // half a reply came: the board answered, but not in full
        return -1;
    }
    return word[0] * 256 + word[1];
}

// A query gave up with bytes of its reply still to come.
void SerialLine::owe(int bytes) {
    int saved = errno;
    auto until = Clock::now() + late_reply_bound(timeout_ms_);
    owed_until_ = owed_ > 0 ? std::max(owed_until_, until) : until;
    owed_ += bytes;
    errno = saved;
}

// Reads and drops the bytes still owed to queries that gave up, as they come, until their time
// is up. 0, or -1 when the deadline passed or the wait failed first (what is owed still is kept).
int SerialLine::pass_over_late_replies(const Deadline &deadline) {
    while (owed_ > 0) {
        std::uint8_t late[16];
        int got = get_some(late, std::min(owed_, static_cast<int>(sizeof late)),
                           Deadline(deadline, owed_until_));
        if (got > 0) {
            owed_ -= got;
            continue;
        }
        if (errno != ETIMEDOUT || Clock::now() < owed_until_)
            return -1;
        owed_ = 0; // so late, they are not coming
    }
    return 0;
}

int SerialLine::send_locked(const Bytes &bytes, const Deadline &deadline) {
    for (int i = 0; i < bytes.size; ++i)
        if (put(bytes.data[i], deadline) < 0)
            return -1;
    return 0;
}

// Waits while the board's output queue keeps going down, for as long as that takes, and gives up
// once it has not moved for the timeout: 0 when it is empty, else the errno of the loss.
int SerialLine::drain_while_moving() {
    int queued = kq7util::output_pending(fd_);
    if (queued < 0)
        return 0; // a driver that cannot tell: tcdrain alone
    const auto stall = std::chrono::milliseconds(timeout_ms_);
    auto moved = Clock::now();
    while (queued > 0) {
        struct timespec nap = {0, 2000000};
        if (nanosleep(&nap, nullptr) != 0 && errno == EINTR && interrupts.interruptible)
            return EINTR;
        int now_queued = kq7util::output_pending(fd_);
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
int SerialLine::drain(Mode mode) {
    if (timeout_ms_ > 0) {
        if (int lost = drain_while_moving())
            return lost;
    }
    // What is left now is at most what the UART holds: a board with a timeout drained the rest.
    while (tcdrain(fd_) != 0) {
        if (errno != EINTR || interrupts.interruptible || mode == Mode::classic)
            return errno;
    }
    return 0;
}

SerialLine *SerialLine::open(const char *path, const kq7_options &options, Mode mode) {
    if (!path || options.timeout_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Not blocking: a real port whose carrier line is down would hold a blocking open for ever.
    // Close-on-exec: programs the caller starts must not inherit the line. Never our controlling
    // terminal: the board must not send us signals.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    fd = above_standard_descriptors(fd);
    if (fd < 0)
        return nullptr;
    auto *line = new SerialLine;
    line->opener_ = getpid();
    line->timeout_ms_ = options.timeout_ms;
    if (mode == Mode::handle && !line->interrupts.make_wake_fd())
        return refuse(line, fd);
    // A file that is not a terminal (a regular file, a disk) would be overwritten with command
    // bytes; tcgetattr's ENOTTY is the one reliable test.
    if (tcgetattr(fd, &line->saved_) != 0)
        return refuse(line, fd);
    // Two programs' commands interleaved on one line corrupt both: one user at a time, unless
    // every user agrees to share (a shared lock keeps an exclusive user out, and the reverse).
    if (flock(fd, (options.shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        return refuse(line, fd);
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
        return refuse(line, fd);
    // Configured with CLOCAL, the line no longer waits for a carrier: block as reads and writes
    // always have, unless every wait is in poll(2) anyway (see set_nonblocking).
    line->fd_ = fd;
    if (line->set_nonblocking(mode == Mode::handle && line->timeout_ms_ > 0) != 0)
        return refuse(line, fd);
    return line;
}

int SerialLine::close(Mode mode) {
    // A child after fork shares the opener's line, its settings and its lock: closing its copy
    // of the descriptor must leave all three to the opener (who may well still be using them).
    // The lock goes only with the last descriptor, so plain close keeps the opener's.
    if (getpid() != opener_)
        return ::close(fd_);
    // Output still queued must go out at the line's speed, with flow control, before the
    // settings go back: put back at once, the old settings would send it as they say. Output that
    // cannot go is dropped, and the settings go back at once; the loss is reported.
    int lost = drain(mode);
    if (lost)
        tcflush(fd_, TCOFLUSH);
    while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    int result = ::close(fd_);
    if (lost) {
        errno = lost;
        return -1;
    }
    return result;
}

int SerialLine::send_bytes(const Bytes &bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    return send_locked(bytes, Deadline(timeout_ms_));
}

int SerialLine::query_bytes(const Bytes &request, Reply reply, Mode mode) {
    std::lock_guard<std::mutex> hold(mutex_);
    Deadline deadline(timeout_ms_);
    if (mode == Mode::classic) {
        if (send_locked(request, deadline) < 0)
            return -1;
        return reply == Reply::word ? get_word(deadline, nullptr) : get(deadline);
    }
    // A reply only ever follows its request: the late replies to earlier queries come first, and
    // are not this one's. Whatever else waits is not a reply to anything.
    if (pass_over_late_replies(deadline) < 0)
        return -1;
    tcflush(fd_, TCIFLUSH);
    if (send_locked(request, deadline) < 0)
        return -1;
    if (reply == Reply::word) {
        int owed = 0;
        int word = get_word(deadline, &owed);
        if (word < 0)
            owe(owed);
        return word;
    }
    int byte = get(deadline);
    if (byte < 0)
        owe(1);
    return byte;
}

int SerialLine::write_byte(int value) {
    if (value < 0 || value > 255) {
        errno = EINVAL;
        return -1;
    }
    Bytes byte;
    byte.add(value);
    return send_bytes(byte);
}

// A byte read by itself is the answer to a request sent by kq7_write: the late replies to
// earlier queries come before it.
int SerialLine::read_byte() {
    std::lock_guard<std::mutex> hold(mutex_);
    Deadline deadline(timeout_ms_);
    if (pass_over_late_replies(deadline) < 0)
        return -1;
    return get(deadline);
}

int SerialLine::read_word() {
    std::lock_guard<std::mutex> hold(mutex_);
    Deadline deadline(timeout_ms_);
    if (pass_over_late_replies(deadline) < 0)
        return -1;
    return get_word(deadline, nullptr);
}

int SerialLine::held_back() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (interrupts.is_cancelled())
        return -1;
    int pending = kq7util::output_pending(fd_);
    if (pending < 0)
        return -1;
    if (pending == 0)
        return 0; // nothing to hold back, whatever CTS says
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) < 0)
        return -1;
    return (lines & TIOCM_CTS) ? 0 : 1;
}

int SerialLine::ready() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (interrupts.is_cancelled())
        return -1;
    usleep(100);
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) < 0)
        return -1;
    return (lines & TIOCM_CTS) ? 1 : 0;
}

} // namespace kq7_detail
