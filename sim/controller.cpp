// SPDX-License-Identifier: MIT
#include "controller.h"

#include <cstdio>

namespace kq7sim {

namespace {

constexpr std::uint8_t extended = 0x0E;

// How a command byte's operands are folded into it.
enum class Shape : std::uint8_t {
    None,       // 0x00..0x7F but no command: the byte is unexpected
    Plain,      // nothing folded in
    Pin,        // a pin or channel as 2*n above the base code
    PinBit,     // a pin as 2*n and a level or flag as bit 0
    Bit,        // the LED's state as bit 0
    Value,      // an 8-bit value: bit 0 here, bits 1..7 in the data byte
    ArgLong,    // argument bits 0 and 8 here, then bits 9..15 and bits 1..7
    PwmMain,    // duty bits 1..7 in the data byte only
    PwmChannel, // a channel as 2*n, duty bit 0 here, bits 1..7 in the data byte
    Extended,   // 0x0E: the next byte says which command
};

struct Code {
    std::uint8_t length = 0; // bytes of the whole command
    Shape shape = Shape::None;
    Op op = Op::Reset;
    std::uint8_t base = 0; // the code with no operand folded in
};

struct CodeTable {
    std::array<Code, 128> codes{};
    constexpr void set(int first, int last, int step, std::uint8_t length, Shape shape, Op op) {
        for (int c = first; c <= last; c += step)
            codes[c] = Code{length, shape, op, static_cast<std::uint8_t>(first)};
    }
};

// Every command byte of the base set, one table lookup per byte on the decoder's path.
constexpr CodeTable make_codes() {
    CodeTable t;
    t.set(0x00, 0x00, 1, 1, Shape::Plain, Op::Reset);
    t.set(0x01, 0x01, 1, 1, Shape::Plain, Op::Check);
    t.set(0x02, 0x03, 1, 2, Shape::Value, Op::SetTris);
    t.set(0x04, 0x05, 1, 2, Shape::Value, Op::SetPins);
    t.set(0x06, 0x07, 1, 2, Shape::Value, Op::SetArg);
    t.set(0x08, 0x0B, 1, 3, Shape::ArgLong, Op::SetArg);
    t.set(0x0C, 0x0D, 1, 1, Shape::Bit, Op::SetLed);
    t.set(0x0E, 0x0E, 1, 0, Shape::Extended, Op::Reset);
    t.set(0x10, 0x1E, 2, 1, Shape::Pin, Op::Low);
    t.set(0x11, 0x1F, 2, 1, Shape::Pin, Op::High);
    t.set(0x20, 0x2E, 2, 1, Shape::Pin, Op::Toggle);
    t.set(0x21, 0x2F, 2, 1, Shape::Pin, Op::Input);
    t.set(0x30, 0x3E, 2, 1, Shape::Pin, Op::A2d);
    t.set(0x40, 0x4E, 2, 1, Shape::Pin, Op::Count);
    t.set(0x41, 0x4F, 2, 1, Shape::Pin, Op::PulseOut);
    t.set(0x50, 0x51, 1, 2, Shape::Value, Op::WriteEe);
    t.set(0x52, 0x52, 1, 1, Shape::Plain, Op::ReadEe);
    t.set(0x54, 0x54, 1, 2, Shape::PwmMain, Op::Pwm);
    t.set(0x56, 0x56, 1, 1, Shape::Plain, Op::GetTris);
    t.set(0x57, 0x57, 1, 1, Shape::Plain, Op::GetPins);
    t.set(0x58, 0x58, 1, 1, Shape::Plain, Op::ArgDecr);
    t.set(0x59, 0x59, 1, 1, Shape::Plain, Op::ArgIncr);
    t.set(0x5A, 0x5A, 1, 1, Shape::Plain, Op::Counter);
    t.set(0x5B, 0x5B, 1, 1, Shape::Plain, Op::Repeat);
    t.set(0x5C, 0x5C, 1, 1, Shape::Plain, Op::ResetAll);
    t.set(0x60, 0x6F, 1, 2, Shape::PwmChannel, Op::Pwm);
    t.set(0x70, 0x7F, 1, 1, Shape::PinBit, Op::PulseIn);
    return t;
}

constexpr CodeTable table = make_codes();

// Bytes in all of an extended command, from its second byte; 0 when it is none of them.
constexpr std::uint8_t extended_length_of(std::uint8_t c) {
    if (c >= 0x80 && c <= 0x8F) // freq: two data bytes follow
        return 4;
    if (c >= 0x90 && c <= 0x97) // counter setup
        return 2;
    if (c >= 0xA0 && c <= 0xAF) // rctime
        return 2;
    return 0;
}

// An 8-bit value: bit 0 from the command byte, bits 1..7 from the data byte.
int byte_value(std::uint8_t command, std::uint8_t data) {
    return (command & 1) | (data & 0x7F) << 1;
}

void decode_extended(const std::array<std::uint8_t, 4> &b, Command &c) {
    std::uint8_t e = b[1];
    if (e <= 0x8F) {
        c.op = Op::Freq;
        c.pin = (e - 0x80) >> 1;
        c.value = (e & 1) | (b[2] & 0x7F) << 8 | (b[3] & 0x7F) << 1;
    } else if (e <= 0x97) {
        c.op = Op::SetCounter;
        c.value = 1 << ((e - 0x90) >> 1);
        c.bit = e & 1;
    } else {
        c.op = Op::RcTime;
        c.pin = (e - 0xA0) >> 1;
        c.bit = e & 1;
    }
}

// Fills c in place: building a copy and moving it would cost more than the decoding does.
void decode(const std::array<std::uint8_t, 4> &b, std::uint8_t size, Command &c) {
    c = Command{};
    c.raw = b;
    c.size = size;
    std::uint8_t x = b[0];
    const Code &code = table.codes[x];
    c.op = code.op;
    switch (code.shape) {
    case Shape::None:
    case Shape::Plain:
        break;
    case Shape::Pin:
        c.pin = (x - code.base) >> 1;
        break;
    case Shape::PinBit:
        c.pin = (x - code.base) >> 1;
        c.bit = x & 1;
        break;
    case Shape::Bit:
        c.bit = x & 1;
        break;
    case Shape::Value:
        c.value = byte_value(x, b[1]);
        break;
    case Shape::ArgLong:
        c.value = (x & 1) | ((x >> 1) & 1) << 8 | (b[1] & 0x7F) << 9 | (b[2] & 0x7F) << 1;
        break;
    case Shape::PwmMain:
        c.pin = -1;
        c.value = (b[1] & 0x7F) << 1; // this form has no room for the duty's bit 0
        break;
    case Shape::PwmChannel:
        c.pin = (x - code.base) >> 1;
        c.value = byte_value(x, b[1]);
        break;
    case Shape::Extended:
        decode_extended(b, c);
        break;
    }
}

Reply byte_reply(int v) { return Reply{v & 0xFF, 1}; }

Reply word_reply(int v) { return Reply{v & 0xFFFF, 2}; }

} // namespace

Decoded Decoder::feed(std::uint8_t byte) {
    Decoded out;
    if (have_ == 0) {
        start(byte, out);
        return out;
    }
    if (!(byte & 0x80)) {
        // A command byte where a data byte was due: the unfinished command is lost, and decoding
        // picks up again at this byte.
        for (std::uint8_t i = 0; i < have_; ++i)
            out.dropped[i] = buf_[i];
        out.dropped_size = have_;
        have_ = 0;
        start(byte, out);
        return out;
    }
    if (have_ == 1 && buf_[0] == extended) {
        need_ = extended_length_of(byte);
        if (need_ == 0) {
            out.dropped[0] = extended;
            out.dropped_size = 1;
            out.unexpected = true;
            have_ = 0;
            return out;
        }
    }
    buf_[have_++] = byte;
    if (have_ == need_)
        finish(out);
    return out;
}

void Decoder::start(std::uint8_t byte, Decoded &out) {
    if ((byte & 0x80) || table.codes[byte].shape == Shape::None) {
        out.unexpected = true;
        return;
    }
    buf_[0] = byte;
    have_ = 1;
    need_ = table.codes[byte].length; // 0 for the extended prefix, until its second byte is in
    if (have_ == need_)
        finish(out);
}

void Decoder::finish(Decoded &out) {
    decode(buf_, have_, out.command);
    out.has_command = true;
    have_ = 0;
}

void Board::power_on() {
    arg = 0;
    tris = 0xFF; // every pin an input, as a board comes up
    pins = 0;
    led = false;
    pwm_main = 0;
    pwm.fill(0);
    freq = Freq{};
    counter_setup = CounterSetup{};
    repeat_times = 0;
}

Board::Effect Board::apply(const Command &c) {
    Effect e;
    e.arg = arg;
    int bit = 1 << (c.pin & 7);
    switch (c.op) {
    case Op::Reset:
    case Op::ResetAll:
        power_on();
        e.view_changed = true;
        break;
    case Op::Check:
        e.reply = byte_reply(answers.check);
        break;
    case Op::SetTris:
        tris = c.value;
        break;
    case Op::SetPins:
        pins = c.value;
        break;
    case Op::SetArg:
        arg = c.value;
        break;
    case Op::SetLed:
        e.view_changed = led != (c.bit != 0);
        led = c.bit != 0;
        break;
    case Op::Low:
        pins &= ~bit;
        break;
    case Op::High:
        pins |= bit;
        break;
    case Op::Toggle:
        pins ^= bit;
        break;
    case Op::Input:
        e.reply = byte_reply((pin_levels() & bit) ? 1 : 0);
        break;
    case Op::A2d:
        e.reply = word_reply(answers.a2d[c.pin & 7]);
        break;
    case Op::Count:
        e.reply = word_reply(answers.count);
        break;
    case Op::PulseOut:
        break;
    case Op::WriteEe:
        eeprom[arg] = static_cast<std::uint8_t>(c.value);
        e.eeprom_written = true;
        break;
    case Op::ReadEe:
        e.reply = byte_reply(eeprom[arg]);
        break;
    case Op::Pwm: {
        int &duty = c.pin < 0 ? pwm_main : pwm[c.pin & 7];
        e.view_changed = duty != c.value;
        duty = c.value;
        break;
    }
    case Op::GetTris:
        e.reply = byte_reply(tris);
        break;
    case Op::GetPins:
        e.reply = byte_reply(pin_levels());
        break;
    case Op::ArgDecr:
        arg = (arg - 1) & 0xFFFF;
        break;
    case Op::ArgIncr:
        arg = (arg + 1) & 0xFFFF;
        break;
    case Op::Counter:
        e.reply = word_reply(answers.counter);
        break;
    case Op::Repeat:
        repeat_times = arg + 1;
        break;
    case Op::PulseIn:
        e.reply = word_reply(answers.pulsein);
        break;
    case Op::Freq:
        freq = Freq{c.pin, arg, c.value};
        break;
    case Op::SetCounter:
        counter_setup = CounterSetup{c.value, c.bit};
        break;
    case Op::RcTime:
        e.reply = word_reply(answers.rctime);
        break;
    }
    return e;
}

std::string describe(const Command &c, int arg) {
    char s[80];
    const char *level = c.bit ? "high" : "low";
    switch (c.op) {
    case Op::Reset:
        return "reset";
    case Op::Check:
        return "check";
    case Op::SetTris:
        std::snprintf(s, sizeof s, "settris 0x%02x", c.value);
        break;
    case Op::SetPins:
        std::snprintf(s, sizeof s, "setpins 0x%02x", c.value);
        break;
    case Op::SetArg:
        std::snprintf(s, sizeof s, "setarg %d", c.value);
        break;
    case Op::SetLed:
        return c.bit ? "led on" : "led off";
    case Op::Low:
        std::snprintf(s, sizeof s, "low pin %d", c.pin);
        break;
    case Op::High:
        std::snprintf(s, sizeof s, "high pin %d", c.pin);
        break;
    case Op::Toggle:
        std::snprintf(s, sizeof s, "toggle pin %d", c.pin);
        break;
    case Op::Input:
        std::snprintf(s, sizeof s, "input pin %d", c.pin);
        break;
    case Op::A2d:
        std::snprintf(s, sizeof s, "a2d channel %d", c.pin);
        break;
    case Op::Count:
        std::snprintf(s, sizeof s, "count pin %d arg %d", c.pin, arg);
        break;
    case Op::PulseOut:
        std::snprintf(s, sizeof s, "pulseout pin %d arg %d", c.pin, arg);
        break;
    case Op::WriteEe:
        std::snprintf(s, sizeof s, "writeee addr %d value 0x%02x", arg, c.value);
        break;
    case Op::ReadEe:
        std::snprintf(s, sizeof s, "readee addr %d", arg);
        break;
    case Op::Pwm:
        std::snprintf(s, sizeof s, "pwm channel %d duty %d", c.pin, c.value);
        break;
    case Op::GetTris:
        return "gettris";
    case Op::GetPins:
        return "getpins";
    case Op::ArgDecr:
        std::snprintf(s, sizeof s, "argdecr to %d", (arg - 1) & 0xFFFF);
        break;
    case Op::ArgIncr:
        std::snprintf(s, sizeof s, "argincr to %d", (arg + 1) & 0xFFFF);
        break;
    case Op::Counter:
        return "counter";
    case Op::Repeat:
        std::snprintf(s, sizeof s, "repeat %d times", arg + 1);
        break;
    case Op::ResetAll:
        return "resetall";
    case Op::PulseIn:
        std::snprintf(s, sizeof s, "pulsein pin %d level %s", c.pin, level);
        break;
    case Op::Freq:
        std::snprintf(s, sizeof s, "freq pin %d value %d arg %d", c.pin, c.value, arg);
        break;
    case Op::SetCounter:
        std::snprintf(s, sizeof s, "setcounter scale %d flag %d", c.value, c.bit);
        break;
    case Op::RcTime:
        std::snprintf(s, sizeof s, "rctime pin %d level %s", c.pin, level);
        break;
    }
    return s;
}

} // namespace kq7sim
