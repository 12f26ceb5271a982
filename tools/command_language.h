// kq7ctl's command language: operations by name, each followed by its operands, several in a
// row. kq7ctl reads it from its arguments, kq7d from each request line; both check it against
// the library's table of operations before anything is sent.
#pragma once

#include "kq7_operations.h"

#include <optional>
#include <string>
#include <vector>

struct Step {
    const kq7_operation *op;
    std::vector<int> args; // op->operand_count of them, each in range
};

// The steps of words; nothing, or what is wrong ("high: pin 9 is out of range 0..7").
std::optional<std::string> parse_words(const std::vector<std::string> &words,
                                       std::vector<Step> &steps);
// The same for a line of words separated by spaces or tabs.
std::optional<std::string> parse_line(const std::string &line, std::vector<Step> &steps);

// "pwm CHANNEL DUTY ARG": the operation and its operands' names.
std::string synopsis(const kq7_operation &op);
// Every operation's name, separated by spaces.
std::string known_commands();
