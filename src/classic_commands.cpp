// The classic API's commands: the encoder's bytes sent on the process's one board.

#include "classic.h"

using namespace kq7_detail;

extern "C" {

int kq7reset(void) { return classic_command(reset()); }
int kq7settris(int value) { return classic_command(settris(value)); }
int kq7setpins(int value) { return classic_command(setpins(value)); }
int kq7setLED(int on) { return classic_command(setled(on)); }
int kq7low(int pin) { return classic_command(low(pin)); }
int kq7high(int pin) { return classic_command(high(pin)); }
int kq7toggle(int pin) { return classic_command(toggle(pin)); }
int kq7pulseout(int pin, int arg) { return classic_command(pulseout(pin, arg)); }
int kq7writeee(int addr, int value) { return classic_command(writeee(addr, value)); }
int kq7pwm(int channel, int duty, int arg) { return classic_command(pwm(channel, duty, arg)); }
int kq7argdecr(void) { return classic_command(argdecr()); }
int kq7argincr(void) { return classic_command(argincr()); }
int kq7repeat(int times) { return classic_command(repeat(times)); }
int kq7resetall(void) { return classic_command(resetall()); }
int kq7freq(int pin, int arg, int f) { return classic_command(freq(pin, arg, f)); }
int kq7setcounter(int scale, int flag) { return classic_command(setcounter(scale, flag)); }

int kq7check(void) { return classic_query(check(), Reply::byte); }
int kq7input(int pin) { return classic_query(input(pin), Reply::byte); }
int kq7a2d(int channel) { return classic_query(a2d(channel), Reply::word); }
int kq7count(int pin, int arg) { return classic_query(count(pin, arg), Reply::word); }
int kq7readee(int addr) { return classic_query(readee(addr), Reply::byte); }
int kq7gettris(void) { return classic_query(gettris(), Reply::byte); }
int kq7getpins(void) { return classic_query(getpins(), Reply::byte); }
int kq7counter(void) { return classic_query(counter(), Reply::word); }
int kq7pulsein(int pin, int level) { return classic_query(pulsein(pin, level), Reply::word); }
int kq7rctime(int pin, int level) { return classic_query(rctime(pin, level), Reply::word); }

} // extern "C"
