// A board: one open port with its saved settings, its lock and its options. Both APIs drive their
// boards through these functions; the classic API's one board has the classic behaviour.
#pragma once

#include "encoder.h"
#include "kq7.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

// How the board is reached: its serial line, a kq7d that owns the line (src/daemon_link.cpp), or
// such a kq7d's bridge on an MQTT broker (src/broker_link.cpp).
enum class kq7_transport { serial_line, daemon, broker };

namespace kq7_detail {
struct BrokerLink;
}

struct kq7_board {
    kq7_transport transport = kq7_transport::serial_line;
    int fd = -1;
    // The process that opened it: only that one puts the settings back on close.
    pid_t opener = 0;
    struct termios saved {};
    int timeout_ms = 0;
    // The classic API's board: no timeout, and a query takes whatever arrives as its reply.
    bool classic = false;
    // Set by kq7_set_interruptible, from any thread: a wait a signal interrupts ends with EINTR
    // instead of going on.
    std::atomic<bool> interruptible{false};
    // The line's descriptor is O_NONBLOCK: a board whose waits are all in poll(2) (a timeout, or
    // interruptible) tries each write at once and polls only when the line cannot take the byte.
    std::atomic<bool> nonblocking{false};
    // Set by kq7_cancel, from any thread: every call fails with ECANCELED. The eventfd, readable
    // from then on, wakes the waits in poll(2) (none for the classic API's board).
    std::atomic<bool> cancelled{false};
    int wake_fd = -1;
    // Bytes of replies still to come to queries that gave up (a timeout, a signal): a board
    // answers every request in turn, so the next bytes it sends are those, and they are passed
    // over when they come. Forgotten at owed_until, so that a board that never sends them cannot
    // hold up the queries after for ever.
    int owed = 0;
    std::chrono::steady_clock::time_point owed_until{};
    // Through a daemon: what has come of its answers but not been taken, what is still to go of
    // a request cut short, and how many answers are still owed to requests that gave up.
    std::string daemon_input;
    std::string daemon_output;
    int unanswered = 0;
    // Through a broker: the connection and what it waits for.
    kq7_detail::BrokerLink *broker = nullptr;
    // One command's bytes, or one query's request and reply, at a time.
    std::mutex mutex;

    kq7_board() = default;
    kq7_board(const kq7_board &) = delete;
    kq7_board &operator=(const kq7_board &) = delete;
    ~kq7_board() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
};

namespace kq7_detail {

enum class Reply { none, byte, word };

// fd itself, or a close-on-exec copy above 2 in its place: a program started with a standard
// descriptor closed must not print to the board or read its replies as input. -1 with errno set
// (fd closed) on failure.
int above_standard_descriptors(int fd);
// The eventfd a board's waits watch besides its line, for kq7_cancel: -1 with errno on failure.
int make_wake_fd();
// Makes every call on the board fail with ECANCELED, waking those waiting in poll.
void cancel(kq7_board *board);
// True (errno ECANCELED) once the board has been cancelled.
bool is_cancelled(kq7_board *board);

// nullptr with errno set on failure.
kq7_board *open_board(const char *path, const kq7_options &options, bool classic);
// Makes the line's descriptor non-blocking (on) or blocking, as the board's waits need: 0, or -1
// with errno set.
int set_nonblocking(kq7_board *board, bool on);
// Restores the settings once the output has drained, closes, frees: the result of close.
int close_board(kq7_board *board);

// 0 when every byte went out; -1 at the first that did not, the rest unsent.
int send(kq7_board *board, const Bytes &bytes);
// The reply to the request (0..255 or 0..65535), or -1; a failed request reads nothing.
int query(kq7_board *board, const Bytes &request, Reply reply);
int read_byte(kq7_board *board);
int read_word(kq7_board *board);
int ready(kq7_board *board);
// 1 when output waits to go out while CTS is off, 0 when not, -1 with errno (kq7_held_back).
int held_back(kq7_board *board);

} // namespace kq7_detail
