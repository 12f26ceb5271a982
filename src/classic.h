// SPDX-License-Identifier: MIT
// The classic API's process-wide board, a serial line driven in the classic mode, and its way
// of reporting: 1 for a command sent whole.
#pragma once

#include "serial_line.h"

#include <cerrno>

namespace kq7_detail {

extern SerialLine *classic_line; // nullptr while no port is open

inline int classic_command(const Bytes &bytes) {
    if (!classic_line) {
        errno = EBADF;
        return -1;
    }
    return classic_line->send_bytes(bytes) == 0 ? 1 : -1;
}

inline int classic_query(const Bytes &request, Reply reply) {
    if (!classic_line) {
        errno = EBADF;
        return -1;
    }
    return classic_line->query_bytes(request, reply, Mode::classic);
}

} // namespace kq7_detail
