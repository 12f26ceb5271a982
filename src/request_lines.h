// The request lines a board reached through kq7d is sent (on its socket or through the broker)
// and the answer lines it gets back: `ok`, the replies, or `error NAME: MESSAGE` (errno's name)
// and, from kq7d before it named its errors, `error: MESSAGE`.
#pragma once

#include "kq7_operations.h"

#include <string>

namespace kq7_detail {

// op with its operands, as kq7ctl's language spells it, without a newline: "pwm -1 200 0".
std::string request_line(const kq7_operation &op, const long *operands);

// What op's answer says: 0 for a command's `ok`, a query's reply, or -1 with errno set: the
// error's own errno, or EPROTO for an answer that op cannot have.
int result_of(const kq7_operation &op, const std::string &answer);

} // namespace kq7_detail
