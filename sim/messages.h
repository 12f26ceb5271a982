// SPDX-License-Identifier: MIT
// How kq7sim tells of a fault on standard error.
#pragma once

#include <string>

namespace kq7sim {

// "kq7sim: message" on standard error.
void complain(const std::string &message);

// A message at the end, when standard error may be a pipe nobody reads: given up on rather than
// waited for.
void report(const std::string &message);

} // namespace kq7sim
