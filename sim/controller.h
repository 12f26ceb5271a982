// SPDX-License-Identifier: MIT
// The board on the other end of the line, as code: a decoder that turns the host's bytes into
// commands, and a board model that carries them out and answers queries. No I/O here, so the
// same code serves the simulator, its tests, the fuzzer and the benchmarks.
//
// Host to board: a command byte (bit 7 clear), sometimes folding in a pin as 2*n and one bit as
// bit 0, then data bytes (bit 7 set, 7 bits each). 0x0E prefixes a second command byte of 0x80
// or more. Board to host: a plain byte, or a word high byte first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kq7sim {

enum class Op : std::uint8_t {
    Reset,
    Check,
    SetTris,
    SetPins,
    SetArg,
    SetLed,
    Low,
    High,
    Toggle,
    Input,
    A2d,
    Count,
    PulseOut,
    WriteEe,
    ReadEe,
    Pwm,
    GetTris,
    GetPins,
    ArgDecr,
    ArgIncr,
    Counter,
    Repeat,
    ResetAll,
    PulseIn,
    Freq,
    SetCounter,
    RcTime,
};

struct Command {
    Op op = Op::Reset;
    int pin = 0;   // pin or channel; -1 for the main PWM output
    int value = 0; // the 8-bit value, duty, argument, frequency or counter scale
    int bit = 0;   // the level of pulsein/rctime, the flag of setcounter, the LED's state
    std::array<std::uint8_t, 4> raw{};
    std::uint8_t size = 0; // bytes of raw in use
};

// What one byte of input gave. A byte can break off an unfinished command and, being a command
// byte itself, complete a new one at once, so both may be set.
struct Decoded {
    std::array<std::uint8_t, 3> dropped{}; // the unfinished command that was broken off
    std::uint8_t dropped_size = 0;
    bool unexpected = false; // the byte can neither start nor continue a command
    bool has_command = false;
    Command command;
};

class Decoder {
  public:
    Decoded feed(std::uint8_t byte);

  private:
    void start(std::uint8_t byte, Decoded &out);
    void finish(Decoded &out);
    std::array<std::uint8_t, 4> buf_{};
    std::uint8_t have_ = 0; // bytes of the command so far; 0 between commands
    std::uint8_t need_ = 0; // bytes the command takes in all, once known
};

// Whole ints rather than bytes: the board model's results are built and read on every command,
// and narrow fields there cost more than the decoding does.
struct Reply {
    int value = 0;
    int size = 0; // 0: the command is not answered; 1: a byte; 2: a word, high byte first
    std::array<std::uint8_t, 2> bytes() const {
        if (size == 2)
            return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
        return {static_cast<std::uint8_t>(value), 0};
    }
};

// The values the board reports for what it would measure; settable so hosts can be tested, and
// changed while it runs by the world outside (world.h).
struct Answers {
    int check = 0;
    std::array<int, 8> a2d{};
    int count = 0;
    int counter = 0;
    int pulsein = 0;
    int rctime = 0;
    int driven = 0; // the pins something outside drives, a bit each
    int levels = 0; // the levels it drives them to
};

struct Board {
    static constexpr std::size_t eeprom_size = 65536;

    Board() { eeprom.fill(0xFF); }
    // Power-on state; the EEPROM and the configured answers survive a reset.
    void power_on();

    struct Effect {
        Reply reply;
        bool eeprom_written = false;
        bool view_changed = false; // the LED or a PWM duty changed
        int arg = 0;               // the argument register as the command found it
    };
    Effect apply(const Command &command);

    // The pins as the board reads them: an output (tris bit 0) at its own level whatever is
    // driven onto it, as the board's driver wins; an input at the level driven onto it, or,
    // when nothing drives it, at the level last written to it.
    int pin_levels() const {
        int outside = tris & answers.driven;
        return (pins & ~outside) | (answers.levels & outside);
    }

    int arg = 0;
    int tris = 0xFF;
    int pins = 0;
    bool led = false;
    int pwm_main = 0; // channel -1
    std::array<int, 8> pwm{};
    struct Freq {
        int pin = -1; // -1: never set
        int arg = 0;
        int value = 0;
    } freq;
    struct CounterSetup {
        int scale = 0; // 0: never set
        int flag = 0;
    } counter_setup;
    int repeat_times = 0;
    std::array<std::uint8_t, eeprom_size> eeprom;
    Answers answers;
};

// "pwm channel -1 duty 200", "setarg 564": the command in words, given the argument register
// it found.
std::string describe(const Command &command, int arg);

} // namespace kq7sim
