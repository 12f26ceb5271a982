// The handle API: each operation's operands checked against the table, then the encoder's bytes
// sent on the caller's board. The operations' functions are made from the list.

#include "board.h"
#include "broker_link.h"
#include "broker_url.h"
#include "daemon_link.h"
#include "error_detail.h"
#include "operation_ids.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// Runs op with the encoder's function for it: its operands checked, then through the daemon or
// the broker when the board is reached that way, else its bytes on the line (a query's reply as the
// table says).
template <class... Operands>
int run(kq7_board *board, Op op, Bytes (*encode)(Operands...), Operands... operands) {
    const std::array<long, sizeof...(Operands)> values = {operands...};
    if (!usable(board) || kq7_check_operands(&operation(op), values.data(), nullptr, 0) != 0)
        return -1;
    if (board->transport == kq7_transport::daemon)
        return daemon_call(board, operation(op), values.data());
    if (board->transport == kq7_transport::broker)
        return broker_call(board, operation(op), values.data());
    Bytes bytes = encode(operands...);
    Reply reply = reply_of(op);
    return reply == Reply::none ? send(board, bytes) : query(board, bytes, reply);
}

// The options as the caller's struct has them: the fields beyond options_size are its defaults.
kq7_options options_of(const struct kq7_options *options, std::size_t options_size) {
    kq7_options chosen{};
    if (options)
        std::memcpy(&chosen, options, std::min(options_size, sizeof chosen));
    return chosen;
}

} // namespace

extern "C" {

kq7_board *kq7_open_with(const char *path, const struct kq7_options *options, size_t options_size) {
    clear_error_detail();
    kq7_options chosen = options_of(options, options_size);
    if (is_broker_url(path))
        return open_broker(path, chosen);
    if (is_daemon_socket(path)) {
        if (chosen.timeout_ms < 0) {
            errno = EINVAL;
            return nullptr;
        }
        return open_daemon(path, chosen);
    }
    return open_board(path, chosen, false);
}

// kq7 1.0's entry point, which binaries built against it still call: its struct has two fields.
kq7_board *(kq7_open)(const char *path, const struct kq7_options *options) {
    return kq7_open_with(path, options, offsetof(kq7_options, mqtt_password_file));
}

long kq7_list_boards_with(const char *url, const struct kq7_options *options, size_t options_size,
                          struct kq7_board_status **boards) {
    clear_error_detail();
    if (!boards) {
        errno = EINVAL;
        return -1;
    }
    *boards = nullptr;
    return list_boards(url, options_of(options, options_size), boards);
}

void kq7_free_board_list(struct kq7_board_status *boards) { std::free(boards); }

int kq7_close(kq7_board *board) {
    if (!board)
        return 0;
    switch (board->transport) {
    case kq7_transport::daemon:
        return close_daemon(board);
    case kq7_transport::broker:
        return close_broker(board);
    default:
        return close_board(board);
    }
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
    if (board->transport == kq7_transport::broker)
        cancel_broker(board);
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
