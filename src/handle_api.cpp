// The handle API: each operation's operands checked against the table, then the encoder's bytes
// sent on the caller's board.

#include "board.h"
#include "broker_link.h"
#include "broker_url.h"
#include "daemon_link.h"
#include "error_detail.h"
#include "operation_ids.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

using namespace kq7_detail;

namespace {

bool usable(kq7_board *board) {
    if (board)
        return true;
    errno = EINVAL;
    return false;
}

// True when the board is there and the operands are in the table's ranges; else errno is set.
bool checked(kq7_board *board, Op op, std::initializer_list<long> operands = {}) {
    return usable(board) && kq7_check_operands(&operation(op), operands.begin(), nullptr, 0) == 0;
}

// Runs op: its operands checked, then through the daemon when the board is reached that way,
// else on_the_line() with the encoder's bytes.
template <class OnTheLine>
int run(kq7_board *board, Op op, std::initializer_list<long> operands, OnTheLine on_the_line) {
    if (!checked(board, op, operands))
        return -1;
    if (board->transport == kq7_transport::daemon)
        return daemon_call(board, operation(op), operands.begin());
    if (board->transport == kq7_transport::broker)
        return broker_call(board, operation(op), operands.begin());
    return on_the_line();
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

Reply reply_of(Op op) {
    switch (operation(op).reply) {
    case KQ7_REPLY_BYTE:
        return Reply::byte;
    case KQ7_REPLY_WORD:
        return Reply::word;
    default:
        return Reply::none;
    }
}

int command(kq7_board *board, const Bytes &bytes) { return send(board, bytes); }

int ask(kq7_board *board, Op op, const Bytes &request) {
    return query(board, request, reply_of(op));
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

int kq7_reset(kq7_board *b) {
    return run(b, Op::reset, {}, [&] { return command(b, reset()); });
}

int kq7_settris(kq7_board *b, int value) {
    return run(b, Op::settris, {value}, [&] { return command(b, settris(value)); });
}

int kq7_setpins(kq7_board *b, int value) {
    return run(b, Op::setpins, {value}, [&] { return command(b, setpins(value)); });
}

int kq7_setled(kq7_board *b, int on) {
    return run(b, Op::setled, {on}, [&] { return command(b, setled(on)); });
}

int kq7_low(kq7_board *b, int pin) {
    return run(b, Op::low, {pin}, [&] { return command(b, low(pin)); });
}

int kq7_high(kq7_board *b, int pin) {
    return run(b, Op::high, {pin}, [&] { return command(b, high(pin)); });
}

int kq7_toggle(kq7_board *b, int pin) {
    return run(b, Op::toggle, {pin}, [&] { return command(b, toggle(pin)); });
}

int kq7_pulseout(kq7_board *b, int pin, int arg) {
    return run(b, Op::pulseout, {pin, arg}, [&] { return command(b, pulseout(pin, arg)); });
}

int kq7_writeee(kq7_board *b, int addr, int value) {
    return run(b, Op::writeee, {addr, value}, [&] { return command(b, writeee(addr, value)); });
}

int kq7_pwm(kq7_board *b, int channel, int duty, int arg) {
    return run(b, Op::pwm, {channel, duty, arg},
               [&] { return command(b, pwm(channel, duty, arg)); });
}

int kq7_argdecr(kq7_board *b) {
    return run(b, Op::argdecr, {}, [&] { return command(b, argdecr()); });
}
int kq7_argincr(kq7_board *b) {
    return run(b, Op::argincr, {}, [&] { return command(b, argincr()); });
}

int kq7_repeat(kq7_board *b, int times) {
    return run(b, Op::repeat, {times}, [&] { return command(b, repeat(times)); });
}

int kq7_resetall(kq7_board *b) {
    return run(b, Op::resetall, {}, [&] { return command(b, resetall()); });
}

int kq7_freq(kq7_board *b, int pin, int arg, int f) {
    return run(b, Op::freq, {pin, arg, f}, [&] { return command(b, freq(pin, arg, f)); });
}

int kq7_setcounter(kq7_board *b, int scale, int flag) {
    return run(b, Op::setcounter, {scale, flag},
               [&] { return command(b, setcounter(scale, flag)); });
}

int kq7_check(kq7_board *b) {
    return run(b, Op::check, {}, [&] { return ask(b, Op::check, check()); });
}

int kq7_input(kq7_board *b, int pin) {
    return run(b, Op::input, {pin}, [&] { return ask(b, Op::input, input(pin)); });
}

int kq7_a2d(kq7_board *b, int channel) {
    return run(b, Op::a2d, {channel}, [&] { return ask(b, Op::a2d, a2d(channel)); });
}

int kq7_count(kq7_board *b, int pin, int arg) {
    return run(b, Op::count, {pin, arg}, [&] { return ask(b, Op::count, count(pin, arg)); });
}

int kq7_readee(kq7_board *b, int addr) {
    return run(b, Op::readee, {addr}, [&] { return ask(b, Op::readee, readee(addr)); });
}

int kq7_gettris(kq7_board *b) {
    return run(b, Op::gettris, {}, [&] { return ask(b, Op::gettris, gettris()); });
}

int kq7_getpins(kq7_board *b) {
    return run(b, Op::getpins, {}, [&] { return ask(b, Op::getpins, getpins()); });
}

int kq7_counter(kq7_board *b) {
    return run(b, Op::counter, {}, [&] { return ask(b, Op::counter, counter()); });
}

int kq7_pulsein(kq7_board *b, int pin, int level) {
    return run(b, Op::pulsein, {pin, level},
               [&] { return ask(b, Op::pulsein, pulsein(pin, level)); });
}

int kq7_rctime(kq7_board *b, int pin, int level) {
    return run(b, Op::rctime, {pin, level}, [&] { return ask(b, Op::rctime, rctime(pin, level)); });
}

// The table's entries in order, each to its function. Operands are checked there.
int kq7_call(kq7_board *b, const struct kq7_operation *op, const int *a) {
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    if (!op || op < table || op >= table + count || (op->operand_count > 0 && !a)) {
        errno = EINVAL;
        return -1;
    }
    switch (static_cast<Op>(op - table)) {
    case Op::reset:
        return kq7_reset(b);
    case Op::settris:
        return kq7_settris(b, a[0]);
    case Op::setpins:
        return kq7_setpins(b, a[0]);
    case Op::setled:
        return kq7_setled(b, a[0]);
    case Op::low:
        return kq7_low(b, a[0]);
    case Op::high:
        return kq7_high(b, a[0]);
    case Op::toggle:
        return kq7_toggle(b, a[0]);
    case Op::pulseout:
        return kq7_pulseout(b, a[0], a[1]);
    case Op::writeee:
        return kq7_writeee(b, a[0], a[1]);
    case Op::pwm:
        return kq7_pwm(b, a[0], a[1], a[2]);
    case Op::argdecr:
        return kq7_argdecr(b);
    case Op::argincr:
        return kq7_argincr(b);
    case Op::repeat:
        return kq7_repeat(b, a[0]);
    case Op::resetall:
        return kq7_resetall(b);
    case Op::freq:
        return kq7_freq(b, a[0], a[1], a[2]);
    case Op::setcounter:
        return kq7_setcounter(b, a[0], a[1]);
    case Op::check:
        return kq7_check(b);
    case Op::input:
        return kq7_input(b, a[0]);
    case Op::a2d:
        return kq7_a2d(b, a[0]);
    case Op::count:
        return kq7_count(b, a[0], a[1]);
    case Op::readee:
        return kq7_readee(b, a[0]);
    case Op::gettris:
        return kq7_gettris(b);
    case Op::getpins:
        return kq7_getpins(b);
    case Op::counter:
        return kq7_counter(b);
    case Op::pulsein:
        return kq7_pulsein(b, a[0], a[1]);
    case Op::rctime:
        return kq7_rctime(b, a[0], a[1]);
    case Op::count_of_operations:
        break;
    }
    errno = EINVAL;
    return -1;
}

} // extern "C"
