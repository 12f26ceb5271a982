// SPDX-License-Identifier: MIT
// A board of the handle API: the transport it is reached by (transport.h), which its functions
// call and nothing else.
#pragma once

#include "transport.h"

#include <memory>

struct kq7_board {
    explicit kq7_board(kq7_detail::Transport *t) : transport(t) {}
    std::unique_ptr<kq7_detail::Transport> transport;
};
