// The table of operations: names, operands and their ranges, reply kinds. Every reader of
// operations (kq7ctl, the handle API's checks, the bindings) takes them from here.

#include "operation_ids.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr kq7_operand operand(const char *name, long min, long max) {
    return {name, min, max, 0, 0, 0};
}

constexpr kq7_operand pin = operand("pin", 0, 7);
constexpr kq7_operand value = operand("value", 0, 255);
constexpr kq7_operand arg = operand("arg", 0, 65535);
constexpr kq7_operand addr = operand("addr", 0, 65535);
constexpr kq7_operand level = operand("level", 0, 1);
constexpr kq7_operand none = {nullptr, 0, 0, 0, 0, 0};

constexpr kq7_operation table[] = {
    {"reset", 0, {none, none, none}, KQ7_REPLY_NONE, "resets the board: 00"},
    {"settris",
     1,
     {value, none, none},
     KQ7_REPLY_NONE,
     "sets the pins' directions, 1 for input: 02+(value&1), 80+(value>>1)"},
    {"setpins",
     1,
     {value, none, none},
     KQ7_REPLY_NONE,
     "sets the output pins' levels: 04+(value&1), 80+(value>>1)"},
    {"setled", 1, {operand("on", 0, 1), none, none}, KQ7_REPLY_NONE, "switches the LED: 0C+on"},
    {"low", 1, {pin, none, none}, KQ7_REPLY_NONE, "drives a pin low: 10+2*pin"},
    {"high", 1, {pin, none, none}, KQ7_REPLY_NONE, "drives a pin high: 11+2*pin"},
    {"toggle", 1, {pin, none, none}, KQ7_REPLY_NONE, "inverts a pin: 20+2*pin"},
    {"pulseout",
     2,
     {pin, arg, none},
     KQ7_REPLY_NONE,
     "sends a pulse arg long on a pin: arg(arg), 41+2*pin"},
    {"writeee",
     2,
     {addr, value, none},
     KQ7_REPLY_NONE,
     "writes a byte of EEPROM: arg(addr), 50+(value&1), 80+(value>>1)"},
    {"pwm",
     3,
     {operand("channel", -1, 7), operand("duty", 0, 255), {"arg", 0, 65535, 0, 1, 0}},
     KQ7_REPLY_NONE,
     "sets a PWM output's duty, -1 the main one: arg(arg), 54 or 60+2*channel+(duty&1), "
     "80+(duty>>1)"},
    {"argdecr", 0, {none, none, none}, KQ7_REPLY_NONE, "counts the argument register down: 58"},
    {"argincr", 0, {none, none, none}, KQ7_REPLY_NONE, "counts the argument register up: 59"},
    {"repeat",
     1,
     {operand("times", 1, 65536), none, none},
     KQ7_REPLY_NONE,
     "runs the next command times times: arg(times-1), 5B"},
    {"resetall", 0, {none, none, none}, KQ7_REPLY_NONE, "resets the board and its outputs: 5C"},
    {"freq",
     3,
     {pin, arg, operand("freq", 0, 32767)},
     KQ7_REPLY_NONE,
     "sends a frequency on a pin: arg(arg), 0E, 80+2*pin+(freq&1), 80+(freq>>8), "
     "80+((freq&FF)>>1)"},
    {"setcounter",
     2,
     {{"scale", 1, 8, 1, 0, 0}, operand("flag", 0, 1), none},
     KQ7_REPLY_NONE,
     "sets the counter's prescaler: 0E, 90+code+flag, code 0, 2, 4, 6 for scale 1, 2, 4, 8"},
    {"check", 0, {none, none, none}, KQ7_REPLY_BYTE, "asks whether the board is there: 01"},
    {"input", 1, {pin, none, none}, KQ7_REPLY_BYTE, "reads a pin: 21+2*pin"},
    {"a2d",
     1,
     {operand("channel", 0, 7), none, none},
     KQ7_REPLY_WORD,
     "reads an A/D channel: 30+2*channel"},
    {"count",
     2,
     {pin, arg, none},
     KQ7_REPLY_WORD,
     "counts a pin's edges for arg: arg(arg), 40+2*pin"},
    {"readee", 1, {addr, none, none}, KQ7_REPLY_BYTE, "reads a byte of EEPROM: arg(addr), 52"},
    {"gettris", 0, {none, none, none}, KQ7_REPLY_BYTE, "reads the pins' directions: 56"},
    {"getpins", 0, {none, none, none}, KQ7_REPLY_BYTE, "reads the pins' levels: 57"},
    {"counter", 0, {none, none, none}, KQ7_REPLY_WORD, "reads the counter: 5A"},
    {"pulsein",
     2,
     {pin, level, none},
     KQ7_REPLY_WORD,
     "times a pulse at level on a pin: 70+2*pin+level"},
    {"rctime",
     2,
     {pin, level, none},
     KQ7_REPLY_WORD,
     "times a pin's wait for level: 0E, A0+2*pin+level"},
};

constexpr std::size_t table_size = sizeof table / sizeof table[0];
static_assert(table_size == static_cast<std::size_t>(kq7_detail::Op::count_of_operations),
              "one entry per operation, in the order of Op");

bool in_range(const kq7_operand &o, long v) {
    if (o.power_of_two)
        return v >= o.min && v <= o.max && (v & (v - 1)) == 0;
    return v >= o.min && v <= o.max;
}

std::string range_of(const kq7_operand &o) {
    if (!o.power_of_two)
        return std::to_string(o.min) + ".." + std::to_string(o.max);
    std::string s;
    for (long v = o.min; v <= o.max; v *= 2)
        s += (s.empty() ? "" : v * 2 > o.max ? " or " : ", ") + std::to_string(v);
    return s;
}

} // namespace

namespace kq7_detail {

const kq7_operation &operation(Op op) { return table[static_cast<int>(op)]; }

} // namespace kq7_detail

extern "C" const kq7_operation *kq7_operations(size_t *count) {
    if (count)
        *count = table_size;
    return table;
}

extern "C" const kq7_operation *kq7_find_operation(const char *name) {
    if (!name)
        return nullptr;
    for (const kq7_operation &op : table)
        if (std::strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

extern "C" int kq7_check_operands(const kq7_operation *op, const long *operands, char *message,
                                  size_t size) {
    if (!op || (op->operand_count > 0 && !operands)) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < op->operand_count; ++i) {
        const kq7_operand &o = op->operands[i];
        if (in_range(o, operands[i]))
            continue;
        if (message && size > 0) {
            std::string m =
                std::string(op->name) + ": " + o.name + " " + std::to_string(operands[i]) +
                (o.power_of_two ? " is not one of " : " is out of range ") + range_of(o);
            std::snprintf(message, size, "%s", m.c_str());
        }
        errno = EINVAL;
        return -1;
    }
    return 0;
}
