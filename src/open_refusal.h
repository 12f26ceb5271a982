// SPDX-License-Identifier: MIT
// Why a serial port would not open, in words beyond errno, for kq7_error_detail: a file that is
// no terminal is "not a serial port", and a port another program holds names that program and
// the kq7d socket it serves the board on.
#pragma once

namespace kq7_detail {

// After SerialLine::open of path failed with errno: sets the error detail where there is more to
// say than errno does. errno is kept.
void explain_refusal(const char *path);

} // namespace kq7_detail
