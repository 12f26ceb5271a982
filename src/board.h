// SPDX-License-Identifier: MIT
// A board of the handle API: the transport it is reached by (transport.h), which its functions
// call and nothing else.
#pragma once

#include "transport.h"

#include <memory>
#include <optional>

struct kq7_board {
    explicit kq7_board(kq7_detail::Transport *t) : transport(t) {}
    std::unique_ptr<kq7_detail::Transport> transport;
};

namespace kq7_detail {

// kq7d's bound of a request by its caller's deadline: every wait of board's calls from now on
// (a reply, the line taking a byte) ends by until at the latest, as a timeout would (ETIMEDOUT,
// EPROTO for half a word), none for nullopt. Inline, and so compiled into kq7d as it is into
// libkq7 (whose shared build exports no such thing), on a board either opened.
inline void limit_waits(kq7_board *board, std::optional<Clock::time_point> until) {
    board->transport->limit_waits(until);
}

} // namespace kq7_detail
