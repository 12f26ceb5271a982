// SPDX-License-Identifier: MIT
#include "operation_text.h"

namespace kq7py {

namespace {

// "0..7", "1, 2, 4 or 8": the library's words for a range.
std::string range_of(const kq7_operand &o) {
    int length = kq7_operand_range(&o, nullptr, 0);
    std::string s(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    kq7_operand_range(&o, s.data(), s.size() + 1);
    return s;
}

} // namespace

std::string parameters(const kq7_operation &op) {
    std::string s;
    for (int i = 0; i < op.operand_count; ++i) {
        const kq7_operand &o = op.operands[i];
        s += (i ? ", " : "") + std::string(o.name) + ": int";
        if (o.has_default)
            s += " = " + std::to_string(o.default_value);
    }
    return s;
}

const char *result(const kq7_operation &op) { return op.reply == KQ7_REPLY_NONE ? "None" : "int"; }

// The table's summary, "drives a pin high: 11+2*pin", as sentences.
static std::string summary_of(const kq7_operation &op) {
    std::string s = op.summary;
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    std::size_t colon = s.find(": ");
    if (colon != std::string::npos)
        s = s.substr(0, colon) + ".\nSends (hex): " + s.substr(colon + 2);
    return s + ".";
}

std::string docstring(const kq7_operation &op) {
    std::string s = summary_of(op);
    if (op.operand_count) {
        s += "\n\n";
        for (int i = 0; i < op.operand_count; ++i) {
            const kq7_operand &o = op.operands[i];
            s += (i ? "; " : "") + std::string(o.name) + ": " + range_of(o);
            if (o.has_default)
                s += ", default " + std::to_string(o.default_value);
        }
        s += ".";
    }
    switch (op.reply) {
    case KQ7_REPLY_NONE:
        s += "\n\nReturns None once the bytes are written.";
        break;
    case KQ7_REPLY_BYTE:
        s += "\n\nReturns the board's reply byte, 0..255.";
        break;
    case KQ7_REPLY_WORD:
        s += "\n\nReturns the board's reply word, 0..65535 (sent high byte first).";
        break;
    }
    s += "\nRaises ValueError for an operand out of range (nothing is sent) or on a closed "
         "board,\nTimeoutError when the board does not take the bytes";
    if (op.reply != KQ7_REPLY_NONE)
        s += " or answer";
    s += " within the timeout,\nOSError when the line fails.";
    return s;
}

int default_count(const kq7_operation &op) {
    int count = 0;
    for (int i = 0; i < op.operand_count; ++i) {
        if (op.operands[i].has_default)
            ++count;
        else if (count)
            return -1;
    }
    return count;
}

} // namespace kq7py
