// SPDX-License-Identifier: MIT
// The one encoder: each operation's bytes, built into a small buffer that both APIs send. Its
// functions, one per operation of the list with the operation's name and operands, are defined
// in commands.cpp.
#pragma once

#include "operation_list.h"

#include <cstdint>

namespace kq7_detail {

// The longest command is freq's: a three-byte argument load and four bytes of its own.
struct Bytes {
    std::uint8_t data[8];
    int size = 0;
    void add(int byte) { data[size++] = static_cast<std::uint8_t>(byte & 0xFF); }
};

// Bytes reset(); Bytes pulseout(int pin, int arg); ... (a query's reply kind is the table's)
#define KQ7_ENCODER(name, reply, count, a, b, c, summary)                                          \
    Bytes name(KQ7_PARAMETERS(count, a, b, c));
KQ7_OPERATION_LIST(KQ7_ENCODER)
#undef KQ7_ENCODER

} // namespace kq7_detail
