// SPDX-License-Identifier: MIT
// A simulated board inside the calling program ("sim:" paths): kq7sim's decoder and board model
// (sim/controller.h) and the world around it (sim/world.h) behind the transport interface, so
// that a program and its tests drive a board with no port and no process of their own.
//
// The path is "sim:" alone or with kq7sim's options of the board, a comma between each:
// "sim:check=0x5a,a2d=3=512,pin=2=square:20,eeprom=/tmp/ee.bin,reply-delay=50,silent,trace=-".
//
// The board answers as kq7sim's does, faults and all: a late reply (reply-delay) reaches the
// host only when it is due, a silent board never answers, a short reply is a word's first byte
// alone; with a timeout the query then fails as it would on a line (ETIMEDOUT, EPROTO), without
// one it waits until kq7_cancel or a signal ends it on an interruptible board.
#pragma once

#include "transport.h"

#include <cstddef>
#include <string>

namespace kq7_detail {

// Whether path names a simulated board (it starts with "sim:").
bool is_sim_path(const char *path);

// The board's world, its faults and its trace, which sim: boards alone have: see kq7_sim_request,
// kq7_sim_output and kq7_sim_next_trace in kq7.h. Each returns -1 with errno on failure.
class SimSide {
  public:
    virtual ~SimSide() = default;
    virtual int request(const char *line) = 0;
    virtual int output(const char *what) = 0;
    virtual int next_trace(char *line, std::size_t size) = 0;
};

// The board for path, or nullptr with errno (EINVAL and the error detail for options that are
// not the board's, the error of opening its EEPROM file).
Transport *open_sim_board(const char *path, const kq7_options &options);

// The simulated side of a board's transport, or nullptr with ENOTSUP for any other board.
SimSide *sim_side_of(Transport *transport);

} // namespace kq7_detail
