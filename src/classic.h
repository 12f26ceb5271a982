// The classic API's process-wide board, and its way of reporting: 1 for a command sent whole.
#pragma once

#include "board.h"

#include <cerrno>

namespace kq7_detail {

extern kq7_board *classic_board; // nullptr while no port is open

inline int classic_command(const Bytes &bytes) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    return send(classic_board, bytes) == 0 ? 1 : -1;
}

inline int classic_query(const Bytes &request, Reply reply) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    return query(classic_board, request, reply);
}

} // namespace kq7_detail
