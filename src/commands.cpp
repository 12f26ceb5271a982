// The controller's commands, each a fixed sequence of bytes on the link.
//
// A command byte (0x00..0x7F) may carry a pin or channel n as 2*n and one bit as bit 0; a data
// byte is 0x80 plus 7 bits. An 8-bit value therefore travels as its bit 0 in the command byte and
// its bits 1..7 in one data byte. Replies are plain bytes, words high byte first.

#include "kq7.h"

namespace {

int data(int bits) { return 0x80 + bits; }

// Loads the controller's argument register. Two bytes carry up to 8 bits; larger values take a
// command byte 0x08..0x0B that carries bits 0 and 8, then bits 9..15, then bits 1..7.
int setarg(int arg) {
    if (arg <= 255) {
        kq7write(0x06 + (arg & 1));
        return kq7write(data((arg & 0xFF) >> 1));
    }
    kq7write(0x08 + 2 * ((arg >> 8) & 1) + (arg & 1));
    kq7write(data(arg >> 9));
    return kq7write(data((arg & 0xFF) >> 1));
}

} // namespace

extern "C" {

int kq7reset(void) { return kq7write(0x00); }

int kq7settris(int value) {
    kq7write(0x02 + (value & 1));
    return kq7write(data(value >> 1));
}

int kq7setpins(int value) {
    kq7write(0x04 + (value & 1));
    return kq7write(data(value >> 1));
}

int kq7setLED(int on) { return kq7write(0x0C + (on & 1)); }

int kq7low(int pin) { return kq7write(0x10 + 2 * pin); }

int kq7high(int pin) { return kq7write(0x11 + 2 * pin); }

int kq7toggle(int pin) { return kq7write(0x20 + 2 * pin); }

int kq7pulseout(int pin, int arg) {
    setarg(arg);
    return kq7write(0x41 + 2 * pin);
}

int kq7writeee(int addr, int value) {
    setarg(addr);
    kq7write(0x50 + (value & 1));
    return kq7write(data(value >> 1));
}

// Channel -1 is the board's main PWM output; its command byte has no room for the duty's bit 0,
// so only bits 1..7 of the duty reach the board.
int kq7pwm(int channel, int duty, int arg) {
    setarg(arg);
    if (channel == -1)
        kq7write(0x54);
    else
        kq7write(0x60 + 2 * channel + (duty & 1));
    return kq7write(data(duty >> 1));
}

int kq7argdecr(void) { return kq7write(0x58); }

int kq7argincr(void) { return kq7write(0x59); }

// The board runs the following command times times, counting the register down to 0.
int kq7repeat(int times) {
    setarg(times - 1);
    return kq7write(0x5B);
}

int kq7resetall(void) { return kq7write(0x5C); }

// The frequency's 15 bits: bit 0 in the extended command byte, bits 8..14 in the first data byte,
// bits 1..7 in the second (not the layout of the long argument load).
int kq7freq(int pin, int arg, int freq) {
    setarg(arg);
    kq7write(0x0E);
    kq7write(data(2 * pin + (freq & 1)));
    kq7write(data(freq >> 8));
    return kq7write(data((freq & 0xFF) >> 1));
}

int kq7setcounter(int scale, int flag) {
    int code = 0;
    switch (scale) {
    case 2:
        code = 2;
        break;
    case 4:
        code = 4;
        break;
    case 8:
        code = 6;
        break;
    default: // 1, and anything the board has no prescaler for
        code = 0;
        break;
    }
    kq7write(0x0E);
    return kq7write(0x90 + code + (flag & 1));
}

int kq7readword(void) {
    int high = kq7read();
    if (high < 0)
        return -1;
    int low = kq7read();
    if (low < 0)
        return -1;
    return high * 256 + low;
}

int kq7check(void) {
    kq7write(0x01);
    return kq7read();
}

int kq7input(int pin) {
    kq7write(0x21 + 2 * pin);
    return kq7read();
}

// The only command that masks its channel: any number selects one of the eight A/D codes.
int kq7a2d(int channel) {
    kq7write(0x30 + 2 * (channel & 7));
    return kq7readword();
}

int kq7count(int pin, int arg) {
    setarg(arg);
    kq7write(0x40 + 2 * pin);
    return kq7readword();
}

int kq7readee(int addr) {
    setarg(addr);
    kq7write(0x52);
    return kq7read();
}

int kq7gettris(void) {
    kq7write(0x56);
    return kq7read();
}

int kq7getpins(void) {
    kq7write(0x57);
    return kq7read();
}

int kq7counter(void) {
    kq7write(0x5A);
    return kq7readword();
}

int kq7pulsein(int pin, int level) {
    kq7write(0x70 + 2 * pin + (level & 1));
    return kq7readword();
}

int kq7rctime(int pin, int level) {
    kq7write(0x0E);
    kq7write(0xA0 + 2 * pin + (level & 1));
    return kq7readword();
}

} // extern "C"
