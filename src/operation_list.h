// SPDX-License-Identifier: MIT
// The list of the board's operations, the one place an operation is named. The ids, the table
// that kq7_operations() returns, the encoder's declarations, the handle API's kq7_NAME functions
// and kq7_call's dispatch are all made from it, and kq7ctl, kq7d and the Python module read the
// table. Adding an operation is a line here and its bytes in commands.cpp; the tests then ask for
// what is written by hand: its declaration in kq7.h and method in kq7.hpp (held to this list),
// a case in testing/encoding_cases.txt, and its lines in kq7(3) and kq7ctl(1).
//
// KQ7_OPERATION_LIST(X) calls X(name, reply, count, first, second, third, summary) for each
// operation in the table's order. reply is NONE, BYTE or WORD; count says how many of the three
// operand slots are used, the others holding _. An operand is (name, min, max, kind), kind being
// KQ7_ANY_VALUE (min..max), KQ7_POWERS_OF_TWO (only the powers of two in min..max) or
// KQ7_DEFAULTS_TO(value) (may be left out, meaning value: only the last operands may).
#pragma once

// The kinds, as the table's power_of_two, has_default, default_value.
#define KQ7_ANY_VALUE 0, 0, 0
#define KQ7_POWERS_OF_TWO 1, 0, 0
#define KQ7_DEFAULTS_TO(value) 0, 1, value

// Operands that several operations take.
#define KQ7_PIN (pin, 0, 7, KQ7_ANY_VALUE)
#define KQ7_VALUE (value, 0, 255, KQ7_ANY_VALUE)
#define KQ7_ARG (arg, 0, 65535, KQ7_ANY_VALUE)
#define KQ7_ADDR (addr, 0, 65535, KQ7_ANY_VALUE)
#define KQ7_LEVEL (level, 0, 1, KQ7_ANY_VALUE)

#define KQ7_OPERATION_LIST(X)                                                                      \
    X(reset, NONE, 0, _, _, _, "resets the board: 00")                                             \
    X(settris, NONE, 1, KQ7_VALUE, _, _,                                                           \
      "sets the pins' directions, 1 for input: 02+(value&1), 80+(value>>1)")                       \
    X(setpins, NONE, 1, KQ7_VALUE, _, _,                                                           \
      "sets the output pins' levels: 04+(value&1), 80+(value>>1)")                                 \
    X(setled, NONE, 1, (on, 0, 1, KQ7_ANY_VALUE), _, _, "switches the LED: 0C+on")                 \
    X(low, NONE, 1, KQ7_PIN, _, _, "drives a pin low: 10+2*pin")                                   \
    X(high, NONE, 1, KQ7_PIN, _, _, "drives a pin high: 11+2*pin")                                 \
    X(toggle, NONE, 1, KQ7_PIN, _, _, "inverts a pin: 20+2*pin")                                   \
    X(pulseout, NONE, 2, KQ7_PIN, KQ7_ARG, _,                                                      \
      "sends a pulse arg long on a pin: arg(arg), 41+2*pin")                                       \
    X(writeee, NONE, 2, KQ7_ADDR, KQ7_VALUE, _,                                                    \
      "writes a byte of EEPROM: arg(addr), 50+(value&1), 80+(value>>1)")                           \
    X(pwm, NONE, 3, (channel, -1, 7, KQ7_ANY_VALUE), (duty, 0, 255, KQ7_ANY_VALUE),                \
      (arg, 0, 65535, KQ7_DEFAULTS_TO(0)),                                                         \
      "sets a PWM output's duty, -1 the main one: arg(arg), 54 or 60+2*channel+(duty&1), "         \
      "80+(duty>>1)")                                                                              \
    X(argdecr, NONE, 0, _, _, _, "counts the argument register down: 58")                          \
    X(argincr, NONE, 0, _, _, _, "counts the argument register up: 59")                            \
    X(repeat, NONE, 1, (times, 1, 65536, KQ7_ANY_VALUE), _, _,                                     \
      "runs the next command times times: arg(times-1), 5B")                                       \
    X(resetall, NONE, 0, _, _, _, "resets the board and its outputs: 5C")                          \
    X(freq, NONE, 3, KQ7_PIN, KQ7_ARG, (freq, 0, 32767, KQ7_ANY_VALUE),                            \
      "sends a frequency on a pin: arg(arg), 0E, 80+2*pin+(freq&1), 80+(freq>>8), "                \
      "80+((freq&FF)>>1)")                                                                         \
    X(setcounter, NONE, 2, (scale, 1, 8, KQ7_POWERS_OF_TWO), (flag, 0, 1, KQ7_ANY_VALUE), _,       \
      "sets the counter's prescaler: 0E, 90+code+flag, code 0, 2, 4, 6 for scale 1, 2, 4, 8")      \
    X(check, BYTE, 0, _, _, _, "asks whether the board is there: 01")                              \
    X(input, BYTE, 1, KQ7_PIN, _, _, "reads a pin: 21+2*pin")                                      \
    X(a2d, WORD, 1, (channel, 0, 7, KQ7_ANY_VALUE), _, _, "reads an A/D channel: 30+2*channel")    \
    X(count, WORD, 2, KQ7_PIN, KQ7_ARG, _, "counts a pin's edges for arg: arg(arg), 40+2*pin")     \
    X(readee, BYTE, 1, KQ7_ADDR, _, _, "reads a byte of EEPROM: arg(addr), 52")                    \
    X(gettris, BYTE, 0, _, _, _, "reads the pins' directions: 56")                                 \
    X(getpins, BYTE, 0, _, _, _, "reads the pins' levels: 57")                                     \
    X(counter, WORD, 0, _, _, _, "reads the counter: 5A")                                          \
    X(pulsein, WORD, 2, KQ7_PIN, KQ7_LEVEL, _, "times a pulse at level on a pin: 70+2*pin+level")  \
    X(rctime, WORD, 2, KQ7_PIN, KQ7_LEVEL, _, "times a pin's wait for level: 0E, A0+2*pin+level")

// Taking an operation's operands apart, for the parts made from the list. An operand reaches
// these as (name, min, max, kind) or with its kind expanded, so they take the rest as it comes.
#define KQ7_OPERAND_NAME(operand) KQ7_OPERAND_NAME_ operand
#define KQ7_OPERAND_NAME_(name, ...) name

// The operands as parameters: "int pin, int arg".
#define KQ7_PARAMETERS(count, a, b, c) KQ7_PARAMETERS_##count(a, b, c)
#define KQ7_PARAMETERS_0(a, b, c)
#define KQ7_PARAMETERS_1(a, b, c) int KQ7_OPERAND_NAME(a)
#define KQ7_PARAMETERS_2(a, b, c) KQ7_PARAMETERS_1(a, b, c), int KQ7_OPERAND_NAME(b)
#define KQ7_PARAMETERS_3(a, b, c) KQ7_PARAMETERS_2(a, b, c), int KQ7_OPERAND_NAME(c)

// The same after a first parameter: ", int pin, int arg".
#define KQ7_MORE_PARAMETERS(count, a, b, c) KQ7_MORE_PARAMETERS_##count(a, b, c)
#define KQ7_MORE_PARAMETERS_0(a, b, c)
#define KQ7_MORE_PARAMETERS_1(a, b, c) , KQ7_PARAMETERS_1(a, b, c)
#define KQ7_MORE_PARAMETERS_2(a, b, c) , KQ7_PARAMETERS_2(a, b, c)
#define KQ7_MORE_PARAMETERS_3(a, b, c) , KQ7_PARAMETERS_3(a, b, c)

// The operands as arguments after a first one: ", pin, arg".
#define KQ7_MORE_ARGUMENTS(count, a, b, c) KQ7_MORE_ARGUMENTS_##count(a, b, c)
#define KQ7_MORE_ARGUMENTS_0(a, b, c)
#define KQ7_MORE_ARGUMENTS_1(a, b, c) , KQ7_OPERAND_NAME(a)
#define KQ7_MORE_ARGUMENTS_2(a, b, c) KQ7_MORE_ARGUMENTS_1(a, b, c), KQ7_OPERAND_NAME(b)
#define KQ7_MORE_ARGUMENTS_3(a, b, c) KQ7_MORE_ARGUMENTS_2(a, b, c), KQ7_OPERAND_NAME(c)

// The first count elements of an array as arguments after a first one: ", v[0], v[1]".
#define KQ7_MORE_ELEMENTS(count, v) KQ7_MORE_ELEMENTS_##count(v)
#define KQ7_MORE_ELEMENTS_0(v)
#define KQ7_MORE_ELEMENTS_1(v) , v[0]
#define KQ7_MORE_ELEMENTS_2(v) , v[0], v[1]
#define KQ7_MORE_ELEMENTS_3(v) , v[0], v[1], v[2]
