// SPDX-License-Identifier: MIT
// libFuzzer target: any byte stream through the simulator's decoder and board model, and the
// trace's wording of every command, must neither crash nor break the model's invariants.

#include "controller.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    kq7sim::Decoder decoder;
    kq7sim::Board board;
    for (std::size_t i = 0; i < size; ++i) {
        kq7sim::Decoded d = decoder.feed(data[i]);
        if (d.dropped_size > 3 || (d.unexpected && d.has_command))
            std::abort();
        if (!d.has_command)
            continue;
        const kq7sim::Command &c = d.command;
        if (c.size < 1 || c.size > 4 || c.pin < -1 || c.pin > 7)
            std::abort();
        kq7sim::Board::Effect e = board.apply(c);
        if (kq7sim::describe(c, e.arg).empty())
            std::abort();
        if (e.reply.size < 0 || e.reply.size > 2 || e.reply.value < 0 ||
            e.reply.value > (e.reply.size == 2 ? 0xFFFF : 0xFF))
            std::abort();
        if (board.arg < 0 || board.arg > 0xFFFF || board.tris < 0 || board.tris > 0xFF ||
            board.pins < 0 || board.pins > 0xFF || board.pwm_main < 0 || board.pwm_main > 0xFF)
            std::abort();
    }
    return 0;
}
