// SPDX-License-Identifier: MIT
#include "answer.h"

#include "hex.h"

#include <cstdio>

namespace kq7sim {

Answer answer(const Command &command, const Board::Effect &effect, const Options &options,
              const char *note, bool host_present) {
    Answer a{describe(command, effect.arg) + note, 0};
    const Reply &reply = effect.reply;
    if (!reply.size)
        return a;
    a.sent = reply.size;
    if (options.short_reply && reply.size == 2)
        a.sent = 1;
    if (options.silent)
        a.sent = 0;
    a.text += " -> " + std::to_string(reply.value);
    if (options.silent)
        a.text += " (withheld)";
    else if (a.sent < reply.size)
        a.text += " (first byte only)";
    if (!host_present) {
        a.text += " (no host)";
        a.sent = 0;
    }
    return a;
}

std::string trace_text(const std::string &text, const std::uint8_t *bytes, std::size_t size) {
    if (size == 0) // the world's changes come in no bytes
        return text;
    char line[160];
    std::snprintf(line, sizeof line, "%-40s %s", text.c_str(), kq7util::hex(bytes, size).c_str());
    return line;
}

} // namespace kq7sim
