// The handle API: each operation's operands checked against the table, then the encoder's bytes
// sent on the caller's board.

#include "board.h"
#include "operation_ids.h"

#include <cerrno>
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

} // namespace

extern "C" {

kq7_board *kq7_open(const char *path, const struct kq7_options *options) {
    return open_board(path, options ? *options : kq7_options{0, 0}, false);
}

int kq7_close(kq7_board *board) { return board ? close_board(board) : 0; }

int kq7_write(kq7_board *board, int value) {
    if (!usable(board))
        return -1;
    if (value < 0 || value > 255) {
        errno = EINVAL;
        return -1;
    }
    Bytes byte;
    byte.add(value);
    return send(board, byte);
}

int kq7_read(kq7_board *board) { return usable(board) ? read_byte(board) : -1; }
int kq7_readword(kq7_board *board) { return usable(board) ? read_word(board) : -1; }
int kq7_ready(kq7_board *board) { return usable(board) ? ready(board) : -1; }

int kq7_reset(kq7_board *b) { return checked(b, Op::reset) ? command(b, reset()) : -1; }

int kq7_settris(kq7_board *b, int value) {
    return checked(b, Op::settris, {value}) ? command(b, settris(value)) : -1;
}

int kq7_setpins(kq7_board *b, int value) {
    return checked(b, Op::setpins, {value}) ? command(b, setpins(value)) : -1;
}

int kq7_setled(kq7_board *b, int on) {
    return checked(b, Op::setled, {on}) ? command(b, setled(on)) : -1;
}

int kq7_low(kq7_board *b, int pin) {
    return checked(b, Op::low, {pin}) ? command(b, low(pin)) : -1;
}

int kq7_high(kq7_board *b, int pin) {
    return checked(b, Op::high, {pin}) ? command(b, high(pin)) : -1;
}

int kq7_toggle(kq7_board *b, int pin) {
    return checked(b, Op::toggle, {pin}) ? command(b, toggle(pin)) : -1;
}

int kq7_pulseout(kq7_board *b, int pin, int arg) {
    return checked(b, Op::pulseout, {pin, arg}) ? command(b, pulseout(pin, arg)) : -1;
}

int kq7_writeee(kq7_board *b, int addr, int value) {
    return checked(b, Op::writeee, {addr, value}) ? command(b, writeee(addr, value)) : -1;
}

int kq7_pwm(kq7_board *b, int channel, int duty, int arg) {
    return checked(b, Op::pwm, {channel, duty, arg}) ? command(b, pwm(channel, duty, arg)) : -1;
}

int kq7_argdecr(kq7_board *b) { return checked(b, Op::argdecr) ? command(b, argdecr()) : -1; }
int kq7_argincr(kq7_board *b) { return checked(b, Op::argincr) ? command(b, argincr()) : -1; }

int kq7_repeat(kq7_board *b, int times) {
    return checked(b, Op::repeat, {times}) ? command(b, repeat(times)) : -1;
}

int kq7_resetall(kq7_board *b) { return checked(b, Op::resetall) ? command(b, resetall()) : -1; }

int kq7_freq(kq7_board *b, int pin, int arg, int f) {
    return checked(b, Op::freq, {pin, arg, f}) ? command(b, freq(pin, arg, f)) : -1;
}

int kq7_setcounter(kq7_board *b, int scale, int flag) {
    return checked(b, Op::setcounter, {scale, flag}) ? command(b, setcounter(scale, flag)) : -1;
}

int kq7_check(kq7_board *b) { return checked(b, Op::check) ? ask(b, Op::check, check()) : -1; }

int kq7_input(kq7_board *b, int pin) {
    return checked(b, Op::input, {pin}) ? ask(b, Op::input, input(pin)) : -1;
}

int kq7_a2d(kq7_board *b, int channel) {
    return checked(b, Op::a2d, {channel}) ? ask(b, Op::a2d, a2d(channel)) : -1;
}

int kq7_count(kq7_board *b, int pin, int arg) {
    return checked(b, Op::count, {pin, arg}) ? ask(b, Op::count, count(pin, arg)) : -1;
}

int kq7_readee(kq7_board *b, int addr) {
    return checked(b, Op::readee, {addr}) ? ask(b, Op::readee, readee(addr)) : -1;
}

int kq7_gettris(kq7_board *b) {
    return checked(b, Op::gettris) ? ask(b, Op::gettris, gettris()) : -1;
}

int kq7_getpins(kq7_board *b) {
    return checked(b, Op::getpins) ? ask(b, Op::getpins, getpins()) : -1;
}

int kq7_counter(kq7_board *b) {
    return checked(b, Op::counter) ? ask(b, Op::counter, counter()) : -1;
}

int kq7_pulsein(kq7_board *b, int pin, int level) {
    return checked(b, Op::pulsein, {pin, level}) ? ask(b, Op::pulsein, pulsein(pin, level)) : -1;
}

int kq7_rctime(kq7_board *b, int pin, int level) {
    return checked(b, Op::rctime, {pin, level}) ? ask(b, Op::rctime, rctime(pin, level)) : -1;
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
