// A board: one open port with its saved settings, its lock and its options. Both APIs drive their
// boards through these functions; the classic API's one board has the classic behaviour.
#pragma once

#include "encoder.h"
#include "kq7.h"

#include <mutex>
#include <string>
#include <termios.h>

// How the board is reached: its serial line, a kq7d that owns the line (src/daemon_link.cpp), or
// such a kq7d's bridge on an MQTT broker (src/broker_link.cpp).
enum class kq7_transport { serial_line, daemon, broker };

namespace kq7_detail {
struct BrokerLink;
}

struct kq7_board {
    kq7_transport transport = kq7_transport::serial_line;
    int fd = -1;
    struct termios saved {};
    int timeout_ms = 0;
    // The classic API's board: no timeout, and a query takes whatever arrives as its reply.
    bool classic = false;
    // Through a daemon: what has come of its answers but not been taken, and how many answers
    // are still owed to requests whose wait timed out.
    std::string daemon_input;
    int unanswered = 0;
    // Through a broker: the connection and what it waits for.
    kq7_detail::BrokerLink *broker = nullptr;
    // One command's bytes, or one query's request and reply, at a time.
    std::mutex mutex;
};

namespace kq7_detail {

enum class Reply { none, byte, word };

// fd itself, or a close-on-exec copy above 2 in its place: a program started with a standard
// descriptor closed must not print to the board or read its replies as input. -1 with errno set
// (fd closed) on failure.
int above_standard_descriptors(int fd);
// nullptr with errno set on failure.
kq7_board *open_board(const char *path, const kq7_options &options, bool classic);
// Restores the settings once the output has drained, closes, frees: the result of close.
int close_board(kq7_board *board);

// 0 when every byte went out; -1 at the first that did not, the rest unsent.
int send(kq7_board *board, const Bytes &bytes);
// The reply to the request (0..255 or 0..65535), or -1; a failed request reads nothing.
int query(kq7_board *board, const Bytes &request, Reply reply);
int read_byte(kq7_board *board);
int read_word(kq7_board *board);
int ready(kq7_board *board);

} // namespace kq7_detail
