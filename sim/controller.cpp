#include "controller.h"

#include <cstdio>

namespace kq7sim {

namespace {

constexpr std::uint8_t extended = 0x0E;

// Bytes in all of the command that this byte starts: 0 when no command starts with it, and 0xFF
// for the extended prefix, whose length the next byte tells.
constexpr std::uint8_t length_of(std::uint8_t c) {
    if (c <= 0x01) // reset, check
        return 1;
    if (c <= 0x07) // settris, setpins, short setarg: one data byte
        return 2;
    if (c <= 0x0B) // long setarg: bits 9..15, then bits 1..7
        return 3;
    if (c <= 0x0D) // LED
        return 1;
    if (c == extended)
        return 0xFF;
    if (c == 0x0F)
        return 0;
    if (c <= 0x2F) // low, high, toggle, input
        return 1;
    if (c <= 0x3F) // a2d on the even codes only
        return (c & 1) ? 0 : 1;
    if (c <= 0x4F) // count, pulseout
        return 1;
    if (c <= 0x51) // writeee
        return 2;
    if (c == 0x52) // readee
        return 1;
    if (c == 0x54) // main PWM output
        return 2;
    if (c == 0x53 || c == 0x55)
        return 0;
    if (c <= 0x5C) // gettris, getpins, argdecr, argincr, counter, repeat, resetall
        return 1;
    if (c <= 0x5F)
        return 0;
    if (c <= 0x6F) // PWM channels 0..7
        return 2;
    return 1; // pulsein
}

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

Command decode(const std::array<std::uint8_t, 4> &b, std::uint8_t size) {
    Command c;
    c.raw = b;
    c.size = size;
    std::uint8_t x = b[0];
    if (x == extended) {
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
        return c;
    }
    if (x == 0x00) {
        c.op = Op::Reset;
    } else if (x == 0x01) {
        c.op = Op::Check;
    } else if (x <= 0x03) {
        c.op = Op::SetTris;
        c.value = byte_value(x, b[1]);
    } else if (x <= 0x05) {
        c.op = Op::SetPins;
        c.value = byte_value(x, b[1]);
    } else if (x <= 0x07) {
        c.op = Op::SetArg;
        c.value = byte_value(x, b[1]);
    } else if (x <= 0x0B) {
        c.op = Op::SetArg;
        c.value = (x & 1) | ((x >> 1) & 1) << 8 | (b[1] & 0x7F) << 9 | (b[2] & 0x7F) << 1;
    } else if (x <= 0x0D) {
        c.op = Op::SetLed;
        c.bit = x & 1;
    } else if (x <= 0x1F) {
        c.op = (x & 1) ? Op::High : Op::Low;
        c.pin = (x - 0x10) >> 1;
    } else if (x <= 0x2F) {
        c.op = (x & 1) ? Op::Input : Op::Toggle;
        c.pin = (x - 0x20) >> 1;
    } else if (x <= 0x3F) {
        c.op = Op::A2d;
        c.pin = (x - 0x30) >> 1;
    } else if (x <= 0x4F) {
        c.op = (x & 1) ? Op::PulseOut : Op::Count;
        c.pin = (x - 0x40) >> 1;
    } else if (x <= 0x51) {
        c.op = Op::WriteEe;
        c.value = byte_value(x, b[1]);
    } else if (x == 0x52) {
        c.op = Op::ReadEe;
    } else if (x == 0x54) {
        c.op = Op::Pwm;
        c.pin = -1;
        c.value = (b[1] & 0x7F) << 1; // this form has no room for the duty's bit 0
    } else if (x <= 0x5C) {
        static constexpr Op ops[] = {Op::GetTris, Op::GetPins, Op::ArgDecr, Op::ArgIncr,
                                     Op::Counter, Op::Repeat,  Op::ResetAll};
        c.op = ops[x - 0x56];
    } else if (x <= 0x6F) {
        c.op = Op::Pwm;
        c.pin = (x - 0x60) >> 1;
        c.value = byte_value(x, b[1]);
    } else {
        c.op = Op::PulseIn;
        c.pin = (x - 0x70) >> 1;
        c.bit = x & 1;
    }
    return c;
}

Reply byte_reply(int v) {
    Reply r;
    r.bytes[0] = static_cast<std::uint8_t>(v);
    r.size = 1;
    return r;
}

Reply word_reply(int v) {
    Reply r;
    r.bytes[0] = static_cast<std::uint8_t>(v >> 8);
    r.bytes[1] = static_cast<std::uint8_t>(v);
    r.size = 2;
    return r;
}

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
    std::uint8_t n = (byte & 0x80) ? 0 : length_of(byte);
    if (n == 0) {
        out.unexpected = true;
        return;
    }
    buf_[0] = byte;
    have_ = 1;
    need_ = n == 0xFF ? 0 : n; // 0 until the extended command's second byte is in
    if (have_ == need_)
        finish(out);
}

void Decoder::finish(Decoded &out) {
    out.command = decode(buf_, have_);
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
        e.reply = byte_reply((pins & bit) ? 1 : 0);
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
        e.reply = byte_reply(pins);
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

std::string hex(const std::uint8_t *bytes, std::size_t size) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        if (i)
            s += ' ';
        s += buf;
    }
    return s;
}

} // namespace kq7sim
