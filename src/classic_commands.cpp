// SPDX-License-Identifier: MIT
// The classic API's commands: the encoder's bytes sent on the process's one board, a query's
// reply read as the table has its kind.

#include "classic.h"
#include "operation_ids.h"

using namespace kq7_detail;

namespace {

// 1 for an output command sent whole, a query's reply, or -1.
int classic(Op op, const Bytes &bytes) {
    Reply reply = reply_of(op);
    return reply == Reply::none ? classic_command(bytes) : classic_query(bytes, reply);
}

} // namespace

extern "C" {

int kq7reset(void) { return classic(Op::reset, reset()); }
int kq7settris(int value) { return classic(Op::settris, settris(value)); }
int kq7setpins(int value) { return classic(Op::setpins, setpins(value)); }
int kq7setLED(int on) { return classic(Op::setled, setled(on)); }
int kq7low(int pin) { return classic(Op::low, low(pin)); }
int kq7high(int pin) { return classic(Op::high, high(pin)); }
int kq7toggle(int pin) { return classic(Op::toggle, toggle(pin)); }
int kq7pulseout(int pin, int arg) { return classic(Op::pulseout, pulseout(pin, arg)); }
int kq7writeee(int addr, int value) { return classic(Op::writeee, writeee(addr, value)); }
int kq7pwm(int channel, int duty, int arg) { return classic(Op::pwm, pwm(channel, duty, arg)); }
int kq7argdecr(void) { return classic(Op::argdecr, argdecr()); }
int kq7argincr(void) { return classic(Op::argincr, argincr()); }
int kq7repeat(int times) { return classic(Op::repeat, repeat(times)); }
int kq7resetall(void) { return classic(Op::resetall, resetall()); }
int kq7freq(int pin, int arg, int f) { return classic(Op::freq, freq(pin, arg, f)); }
int kq7setcounter(int scale, int flag) { return classic(Op::setcounter, setcounter(scale, flag)); }

int kq7check(void) { return classic(Op::check, check()); }
int kq7input(int pin) { return classic(Op::input, input(pin)); }
int kq7a2d(int channel) { return classic(Op::a2d, a2d(channel)); }
int kq7count(int pin, int arg) { return classic(Op::count, count(pin, arg)); }
int kq7readee(int addr) { return classic(Op::readee, readee(addr)); }
int kq7gettris(void) { return classic(Op::gettris, gettris()); }
int kq7getpins(void) { return classic(Op::getpins, getpins()); }
int kq7counter(void) { return classic(Op::counter, counter()); }
int kq7pulsein(int pin, int level) { return classic(Op::pulsein, pulsein(pin, level)); }
int kq7rctime(int pin, int level) { return classic(Op::rctime, rctime(pin, level)); }

} // extern "C"
