// SPDX-License-Identifier: MIT
// The encoding cases of testing/encoding_cases.txt, which the tests of every way in (the
// library's APIs, kq7ctl, the Python module, the MQTT bridge) read rather than keep byte tables
// of their own.
#pragma once

#include "kq7_operations.h"

#include <ostream>
#include <string>
#include <vector>

struct EncodingCase {
    std::string command;          // "pulseout 7 100", as kq7ctl takes it
    const kq7_operation *op;      // its operation in the library's table
    std::vector<int> operands;    // as written: those left out are not here
    std::string bytes;            // "06 b2 4f", what goes on the line
    std::string name;             // "pulseout_7_100": the command as a test's name
    std::vector<int> all() const; // the operands with the table's defaults for those left out
};

// Every case of the file, in its order. Throws std::runtime_error, naming the line, when the
// file cannot be read or a line is not COMMAND [OPERAND...] = BYTES of a known operation.
const std::vector<EncodingCase> &encoding_cases();

// GoogleTest prints a case by its command.
inline void PrintTo(const EncodingCase &c, std::ostream *out) { *out << c.command; }
