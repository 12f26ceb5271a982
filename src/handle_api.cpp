// The handle API: each operation's operands checked against the table, then the encoder's bytes
// sent on the caller's board. The operations' functions are made from the list.

#include "board.h"
#include "daemon_link.h"
#include "operation_ids.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace kq7_detail;

namespace {

bool usable(kq7_board *board) {
    if (board)
        return true;
    errno = EINVAL;
    return false;
}

// Single bytes have no request of their own in the daemon's language.
bool on_a_line(kq7_board *board) {
    if (!usable(board))
        return false;
    if (board->transport == kq7_transport::serial_line)
        return true;
    errno = ENOTSUP;
    return false;
}

// Watches are kq7d's: on a serial line nothing polls for the program.
bool through_a_daemon(kq7_board *board) {
    if (!usable(board))
        return false;
    if (board->transport == kq7_transport::daemon)
        return true;
    errno = ENOTSUP;
    return false;
}

// A reading's name as kq7d takes it, and nothing that could end or extend its request line: its
// own checks say which readings there are.
bool a_reading(const char *reading) {
    if (!reading || !*reading || std::strlen(reading) >= KQ7_READING_SIZE)
        return false;
    for (const char *c = reading; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '/')
            return false;
    return true;
}

// Runs op with the encoder's function for it: its operands checked, then through the daemon when
// the board is reached that way, else its bytes on the line (a query's reply as the table says).
template <class... Operands>
int run(kq7_board *board, Op op, Bytes (*encode)(Operands...), Operands... operands) {
    const std::array<long, sizeof...(Operands)> values = {operands...};
    if (!usable(board) || kq7_check_operands(&operation(op), values.data(), nullptr, 0) != 0)
        return -1;
    if (board->transport == kq7_transport::daemon)
        return daemon_call(board, operation(op), values.data());
    Bytes bytes = encode(operands...);
    Reply reply = reply_of(op);
    return reply == Reply::none ? send(board, bytes) : query(board, bytes, reply);
}

} // namespace

extern "C" {

kq7_board *kq7_open(const char *path, const struct kq7_options *options) {
    kq7_options chosen = options ? *options : kq7_options{0, 0};
    if (is_daemon_socket(path)) {
        if (chosen.timeout_ms < 0) {
            errno = EINVAL;
            return nullptr;
        }
        return open_daemon(path, chosen);
    }
    return open_board(path, chosen, false);
}

int kq7_close(kq7_board *board) {
    if (!board)
        return 0;
    return board->transport == kq7_transport::daemon ? close_daemon(board) : close_board(board);
}

int kq7_set_interruptible(kq7_board *board, int on) {
    if (!usable(board))
        return -1;
    board->interruptible = on != 0;
    // An interruptible wait is always in poll(2), so its line may as well not block; one with a
    // timeout does not block already.
    if (board->transport == kq7_transport::serial_line && board->timeout_ms == 0)
        return set_nonblocking(board, on != 0);
    return 0;
}

int kq7_cancel(kq7_board *board) {
    if (!usable(board))
        return -1;
    cancel(board);
    return 0;
}

int kq7_watch(kq7_board *board, const char *reading, int period_ms) {
    if (!through_a_daemon(board))
        return -1;
    if (!a_reading(reading) || period_ms < 10 || period_ms > 86400000) {
        errno = EINVAL;
        return -1;
    }
    return daemon_request(board,
                          std::string("watch ") + reading + " " + std::to_string(period_ms) + "ms");
}

int kq7_unwatch(kq7_board *board, const char *reading) {
    if (!through_a_daemon(board))
        return -1;
    if (reading && !a_reading(reading)) {
        errno = EINVAL;
        return -1;
    }
    return daemon_request(board, reading ? std::string("unwatch ") + reading : "unwatch");
}

int kq7_next_event(kq7_board *board, char *reading, size_t size, int *value, int timeout_ms) {
    if (!through_a_daemon(board))
        return -1;
    if (!reading || size < KQ7_READING_SIZE || !value) {
        errno = EINVAL;
        return -1;
    }
    std::string name;
    long v = 0;
    if (daemon_next_event(board, timeout_ms, name, v) != 0)
        return -1;
    std::snprintf(reading, size, "%s", name.c_str());
    *value = static_cast<int>(v);
    return 0;
}

int kq7_write(kq7_board *board, int value) {
    if (!on_a_line(board))
        return -1;
    if (value < 0 || value > 255) {
        errno = EINVAL;
        return -1;
    }
    Bytes byte;
    byte.add(value);
    return send(board, byte);
}

int kq7_read(kq7_board *board) { return on_a_line(board) ? read_byte(board) : -1; }
int kq7_readword(kq7_board *board) { return on_a_line(board) ? read_word(board) : -1; }
int kq7_ready(kq7_board *board) { return on_a_line(board) ? ready(board) : -1; }
int kq7_held_back(kq7_board *board) { return on_a_line(board) ? held_back(board) : -1; }

// int kq7_pulseout(kq7_board *board, int pin, int arg) { return run(board, Op::pulseout,
// &kq7_detail::pulseout, pin, arg); } and so on, for every operation of the list.
#define KQ7_HANDLE_FUNCTION(name, reply, count, a, b, c, summary)                                  \
    int kq7_##name(kq7_board *board KQ7_MORE_PARAMETERS(count, a, b, c)) {                         \
        return run(board, Op::name, &kq7_detail::name KQ7_MORE_ARGUMENTS(count, a, b, c));         \
    }
KQ7_OPERATION_LIST(KQ7_HANDLE_FUNCTION)
#undef KQ7_HANDLE_FUNCTION

// The table's entries in order, each to its function. Operands are checked there.
int kq7_call(kq7_board *board, const struct kq7_operation *op, const int *operands) {
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    if (!op || op < table || op >= table + count || (op->operand_count > 0 && !operands)) {
        errno = EINVAL;
        return -1;
    }
    switch (static_cast<Op>(op - table)) {
#define KQ7_CALL_CASE(name, reply, count, a, b, c, summary)                                        \
    case Op::name:                                                                                 \
        return kq7_##name(board KQ7_MORE_ELEMENTS(count, operands));
        KQ7_OPERATION_LIST(KQ7_CALL_CASE)
#undef KQ7_CALL_CASE
    case Op::count_of_operations:
        break;
    }
    errno = EINVAL;
    return -1;
}

} // extern "C"
