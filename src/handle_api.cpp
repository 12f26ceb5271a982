// SPDX-License-Identifier: MIT
// The handle API: each operation's operands checked against the table, then the encoder's bytes
// sent on the caller's board. The operations' functions are made from the list.

#include "board.h"
#include "board_url.h"
#include "broker_link.h"
#include "daemon_link.h"
#include "error_detail.h"
#include "open_refusal.h"
#include "operation_ids.h"
#include "serial_line.h"
#include "sim_board.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace kq7_detail;

namespace {

// The board's transport, or nullptr (EINVAL) for no board.
Transport *transport_of(kq7_board *board) {
    if (board)
        return board->transport.get();
    errno = EINVAL;
    return nullptr;
}

// Runs op with the encoder's function for it: its operands checked, then the call on the
// board's transport, as an output command or as a query with the table's reply.
template <class... Operands>
int run(kq7_board *board, Op op, Bytes (*encode)(Operands...), Operands... operands) {
    const std::array<long, sizeof...(Operands)> values = {operands...};
    Transport *transport = transport_of(board);
    if (!transport || kq7_check_operands(&operation(op), values.data(), nullptr, 0) != 0)
        return -1;
    const Bytes bytes = encode(operands...);
    const Call call{operation(op), values.data(), bytes, reply_of(op)};
    return call.reply == Reply::none ? transport->send(call) : transport->query(call);
}

// A board for the transport, or nullptr with errno (the transport's) when there is none.
kq7_board *board_for(Transport *transport) {
    if (!transport)
        return nullptr;
    return new kq7_board(transport);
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
        return board_for(BrokerLink::open(path, chosen));
    if (is_daemon_socket(path))
        return board_for(DaemonLink::open(path, chosen));
    if (is_sim_path(path))
        return board_for(open_sim_board(path, chosen));
    SerialLine *line = SerialLine::open(path, chosen, Mode::handle);
    if (!line)
        explain_refusal(path); // errno kept
    return board_for(line);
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
    int result = board->transport->close();
    int saved = errno;
    delete board;
    errno = saved;
    return result;
}

int kq7_set_interruptible(kq7_board *board, int on) {
    Transport *transport = transport_of(board);
    if (!transport)
        return -1;
    return transport->set_interruptible(on != 0);
}

int kq7_cancel(kq7_board *board) {
    Transport *transport = transport_of(board);
    if (!transport)
        return -1;
    transport->cancel();
    return 0;
}

int kq7_write(kq7_board *board, int value) {
    Transport *transport = transport_of(board);
    return transport ? transport->write_byte(value) : -1;
}

int kq7_read(kq7_board *board) {
    Transport *transport = transport_of(board);
    return transport ? transport->read_byte() : -1;
}

int kq7_readword(kq7_board *board) {
    Transport *transport = transport_of(board);
    return transport ? transport->read_word() : -1;
}

int kq7_ready(kq7_board *board) {
    Transport *transport = transport_of(board);
    return transport ? transport->ready() : -1;
}

int kq7_held_back(kq7_board *board) {
    Transport *transport = transport_of(board);
    return transport ? transport->held_back() : -1;
}

int kq7_watch(kq7_board *board, const char *reading, int period_ms) {
    Transport *transport = transport_of(board);
    return transport ? transport->watch(reading, period_ms) : -1;
}

int kq7_unwatch(kq7_board *board, const char *reading) {
    Transport *transport = transport_of(board);
    return transport ? transport->unwatch(reading) : -1;
}

int kq7_next_event(kq7_board *board, char *reading, size_t size, int *value, int timeout_ms) {
    Transport *transport = transport_of(board);
    return transport ? transport->next_event(reading, size, value, timeout_ms) : -1;
}

int kq7_sim_request(kq7_board *board, const char *request) {
    Transport *transport = transport_of(board);
    SimSide *sim = transport ? sim_side_of(transport) : nullptr;
    return sim ? sim->request(request) : -1;
}

int kq7_sim_output(kq7_board *board, const char *output) {
    Transport *transport = transport_of(board);
    SimSide *sim = transport ? sim_side_of(transport) : nullptr;
    return sim ? sim->output(output) : -1;
}

int kq7_sim_next_trace(kq7_board *board, char *line, size_t size) {
    Transport *transport = transport_of(board);
    SimSide *sim = transport ? sim_side_of(transport) : nullptr;
    return sim ? sim->next_trace(line, size) : -1;
}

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
