// SPDX-License-Identifier: MIT
// A board of the handle API that a test or benchmark opened, closed with kq7_close when it goes
// out of scope (on a failed assertion too), so that no test leaves a board, and with it a kq7d
// client or a broker connection, open behind the next one.
#pragma once

#include "kq7.h"

#include <memory>

struct BoardCloser {
    void operator()(kq7_board *b) const { kq7_close(b); }
};
using Board = std::unique_ptr<kq7_board, BoardCloser>;
