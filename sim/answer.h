// SPDX-License-Identifier: MIT
// What the board sends back for a command it carried out, with the faults of kq7sim's options
// (silent, short replies), and the trace line that says so: the same for kq7sim's port and for a
// board run inside the host's own program.
#pragma once

#include "controller.h"
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kq7sim {

struct Answer {
    std::string text; // "a2d channel 3 -> 512 (first byte only)", for the trace
    int sent = 0;     // the reply's bytes that go back: none, the first, or all
};

// note: what the trace adds after the command; host_present: whether anyone takes the reply.
Answer answer(const Command &command, const Board::Effect &effect, const Options &options,
              const char *note, bool host_present);

// A trace line without its time: the text, then the bytes in hexadecimal when there are any.
std::string trace_text(const std::string &text, const std::uint8_t *bytes, std::size_t size);

} // namespace kq7sim
