// SPDX-License-Identifier: MIT
// The controller's commands, each a fixed sequence of bytes on the link.
//
// A command byte (0x00..0x7F) may carry a pin or channel n as 2*n and one bit as bit 0; a data
// byte is 0x80 plus 7 bits. An 8-bit value therefore travels as its bit 0 in the command byte and
// its bits 1..7 in one data byte. Replies are plain bytes, words high byte first.

#include "encoder.h"

namespace kq7_detail {

namespace {

int data(int bits) { return 0x80 + bits; }

Bytes one(int byte) {
    Bytes b;
    b.add(byte);
    return b;
}

// A command byte carrying bit 0 of value, then its bits 1..7.
Bytes with_value(int code, int value) {
    Bytes b;
    b.add(code + (value & 1));
    b.add(data(value >> 1));
    return b;
}

// Loads the controller's argument register. Two bytes carry up to 8 bits; larger values take a
// command byte 0x08..0x0B that carries bits 0 and 8, then bits 9..15, then bits 1..7.
Bytes setarg(int arg) {
    Bytes b;
    if (arg <= 255) {
        b.add(0x06 + (arg & 1));
        b.add(data((arg & 0xFF) >> 1));
        return b;
    }
    b.add(0x08 + 2 * ((arg >> 8) & 1) + (arg & 1));
    b.add(data(arg >> 9));
    b.add(data((arg & 0xFF) >> 1));
    return b;
}

} // namespace

Bytes reset() { return one(0x00); }
Bytes settris(int value) { return with_value(0x02, value); }
Bytes setpins(int value) { return with_value(0x04, value); }
Bytes setled(int on) { return one(0x0C + (on & 1)); }
Bytes low(int pin) { return one(0x10 + 2 * pin); }
Bytes high(int pin) { return one(0x11 + 2 * pin); }
Bytes toggle(int pin) { return one(0x20 + 2 * pin); }

Bytes pulseout(int pin, int arg) {
    Bytes b = setarg(arg);
    b.add(0x41 + 2 * pin);
    return b;
}

Bytes writeee(int addr, int value) {
    Bytes b = setarg(addr);
    b.add(0x50 + (value & 1));
    b.add(data(value >> 1));
    return b;
}

// Channel -1 is the board's main PWM output; its command byte has no room for the duty's bit 0,
// so only bits 1..7 of the duty reach the board.
Bytes pwm(int channel, int duty, int arg) {
    Bytes b = setarg(arg);
    b.add(channel == -1 ? 0x54 : 0x60 + 2 * channel + (duty & 1));
    b.add(data(duty >> 1));
    return b;
}

Bytes argdecr() { return one(0x58); }
Bytes argincr() { return one(0x59); }

// The board runs the following command times times, counting the register down to 0.
Bytes repeat(int times) {
    Bytes b = setarg(times - 1);
    b.add(0x5B);
    return b;
}

Bytes resetall() { return one(0x5C); }

// The frequency's 15 bits: bit 0 in the extended command byte, bits 8..14 in the first data byte,
// bits 1..7 in the second (not the layout of the long argument load).
Bytes freq(int pin, int arg, int freq) {
    Bytes b = setarg(arg);
    b.add(0x0E);
    b.add(data(2 * pin + (freq & 1)));
    b.add(data(freq >> 8));
    b.add(data((freq & 0xFF) >> 1));
    return b;
}

Bytes setcounter(int scale, int flag) {
    int code = 0; // scale 1, and anything the board has no prescaler for
    if (scale == 2)
        code = 2;
    else if (scale == 4)
        code = 4;
    else if (scale == 8)
        code = 6;
    Bytes b;
    b.add(0x0E);
    b.add(0x90 + code + (flag & 1));
    return b;
}

Bytes check() { return one(0x01); }
Bytes input(int pin) { return one(0x21 + 2 * pin); }

// The only command that masks its channel: any number selects one of the eight A/D codes.
Bytes a2d(int channel) { return one(0x30 + 2 * (channel & 7)); }

Bytes count(int pin, int arg) {
    Bytes b = setarg(arg);
    b.add(0x40 + 2 * pin);
    return b;
}

Bytes readee(int addr) {
    Bytes b = setarg(addr);
    b.add(0x52);
    return b;
}

Bytes gettris() { return one(0x56); }
Bytes getpins() { return one(0x57); }
Bytes counter() { return one(0x5A); }
Bytes pulsein(int pin, int level) { return one(0x70 + 2 * pin + (level & 1)); }

Bytes rctime(int pin, int level) {
    Bytes b;
    b.add(0x0E);
    b.add(0xA0 + 2 * pin + (level & 1));
    return b;
}

} // namespace kq7_detail
