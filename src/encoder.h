// The one encoder: each operation's bytes, built into a small buffer that both APIs send.
#pragma once

#include <cstdint>

namespace kq7_detail {

// The longest command is freq's: a three-byte argument load and four bytes of its own.
struct Bytes {
    std::uint8_t data[8];
    int size = 0;
    void add(int byte) { data[size++] = static_cast<std::uint8_t>(byte & 0xFF); }
};

Bytes reset();
Bytes settris(int value);
Bytes setpins(int value);
Bytes setled(int on);
Bytes low(int pin);
Bytes high(int pin);
Bytes toggle(int pin);
Bytes pulseout(int pin, int arg);
Bytes writeee(int addr, int value);
Bytes pwm(int channel, int duty, int arg);
Bytes argdecr();
Bytes argincr();
Bytes repeat(int times);
Bytes resetall();
Bytes freq(int pin, int arg, int freq);
Bytes setcounter(int scale, int flag);

// Queries' requests; the reply kind is the table's.
Bytes check();
Bytes input(int pin);
Bytes a2d(int channel);
Bytes count(int pin, int arg);
Bytes readee(int addr);
Bytes gettris();
Bytes getpins();
Bytes counter();
Bytes pulsein(int pin, int level);
Bytes rctime(int pin, int level);

} // namespace kq7_detail
