// SPDX-License-Identifier: MIT
// The line every program prints for --version: "kq7ctl (kq7) 1.0.0", the project's version.
#pragma once

namespace kq7util {

// Prints program's line on standard output: 0, or 1 with the reason on standard error when it
// cannot be written (a full disk, a closed pipe).
int print_version(const char *program);

} // namespace kq7util
