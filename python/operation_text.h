// SPDX-License-Identifier: MIT
// How one operation of the library's table reads in Python: its parameters, its result and its
// docstring. The module's methods and the generated type stubs both take their text from here, so
// that help() and an editor's completion say the same thing.
#pragma once

#include "kq7_operations.h"

#include <string>

namespace kq7py {

// "channel: int, duty: int, arg: int = 0", without self.
std::string parameters(const kq7_operation &op);

// "None" for an output command, "int" for a query.
const char *result(const kq7_operation &op);

// The method's docstring: what it does and sends, each operand's range, the reply, the errors.
std::string docstring(const kq7_operation &op);

// The number of trailing operands that have a default; -1 when a default precedes an operand
// without one, which Python cannot express.
int default_count(const kq7_operation &op);

} // namespace kq7py
