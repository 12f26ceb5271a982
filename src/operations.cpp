// SPDX-License-Identifier: MIT
// The table of operations, made from the list: names, operands and their ranges, reply kinds.
// Every reader of operations (kq7ctl, the handle API's checks, the bindings) takes them from
// here, and their ranges as kq7_operand_range writes them.

#include "operation_ids.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr kq7_operand no_operand = {nullptr, 0, 0, 0, 0, 0};

#define KQ7_OPERAND_ENTRY(operand) KQ7_OPERAND_ENTRY_ operand
#define KQ7_OPERAND_ENTRY_(name, ...)                                                              \
    { #name, __VA_ARGS__ }
#define KQ7_OPERAND_ENTRIES_0(a, b, c) no_operand, no_operand, no_operand
#define KQ7_OPERAND_ENTRIES_1(a, b, c) KQ7_OPERAND_ENTRY(a), no_operand, no_operand
#define KQ7_OPERAND_ENTRIES_2(a, b, c) KQ7_OPERAND_ENTRY(a), KQ7_OPERAND_ENTRY(b), no_operand
#define KQ7_OPERAND_ENTRIES_3(a, b, c)                                                             \
    KQ7_OPERAND_ENTRY(a), KQ7_OPERAND_ENTRY(b), KQ7_OPERAND_ENTRY(c)
#define KQ7_TABLE_ENTRY(name, reply, count, a, b, c, summary)                                      \
    {#name, count, {KQ7_OPERAND_ENTRIES_##count(a, b, c)}, KQ7_REPLY_##reply, summary},

constexpr kq7_operation table[] = {KQ7_OPERATION_LIST(KQ7_TABLE_ENTRY)};

constexpr std::size_t table_size = sizeof table / sizeof table[0];

// What the list must hold for the parts made from it: ranges that are ranges, powers of two from
// a power of two, and defaults only at the end (as C++ and Python can give them).
constexpr bool well_formed(const kq7_operation &op) {
    bool defaulted = false;
    for (int i = 0; i < op.operand_count; ++i) {
        const kq7_operand &o = op.operands[i];
        if (o.min > o.max || (o.power_of_two && (o.min < 1 || (o.min & (o.min - 1)) != 0)))
            return false;
        if (o.has_default && (o.default_value < o.min || o.default_value > o.max))
            return false;
        if (defaulted && !o.has_default)
            return false;
        defaulted = o.has_default;
    }
    return true;
}

constexpr bool all_well_formed() {
    for (const kq7_operation &op : table)
        if (!well_formed(op))
            return false;
    return true;
}
static_assert(all_well_formed(), "an operand of the list is out of shape (see operation_list.h)");

bool in_range(const kq7_operand &o, long v) {
    if (o.power_of_two)
        return v >= o.min && v <= o.max && (v & (v - 1)) == 0;
    return v >= o.min && v <= o.max;
}

// Appends to text as snprintf would write at its end, counting the whole length as snprintf does
// even when the text does not fit in size bytes.
template <class Value>
void append(char *text, std::size_t size, std::size_t &length, const char *format, Value value) {
    bool room = length < size;
    int n = std::snprintf(room ? text + length : nullptr, room ? size - length : 0, format, value);
    if (n > 0)
        length += static_cast<std::size_t>(n);
}

} // namespace

namespace kq7_detail {

const kq7_operation &operation(Op op) { return table[static_cast<int>(op)]; }

Reply reply_of(Op op) {
    switch (operation(op).reply) {
    case KQ7_REPLY_BYTE:
        return Reply::byte;
    case KQ7_REPLY_WORD:
        return Reply::word;
    case KQ7_REPLY_NONE:
        break;
    }
    return Reply::none;
}

} // namespace kq7_detail

extern "C" const kq7_operation *kq7_operations(size_t *count) {
    if (count)
        *count = table_size;
    return table;
}

extern "C" const kq7_operation *kq7_find_operation(const char *name) {
    if (!name)
        return nullptr;
    for (const kq7_operation &op : table)
        if (std::strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

extern "C" int kq7_operand_range(const kq7_operand *operand, char *text, size_t size) {
    if (!operand || (!text && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (size > 0)
        text[0] = '\0';
    std::size_t length = 0;
    if (!operand->power_of_two) {
        append(text, size, length, "%ld", operand->min);
        append(text, size, length, "..%ld", operand->max);
        return static_cast<int>(length);
    }
    // "1, 2, 4 or 8"; halving the bound rather than doubling past it, which could overflow.
    for (long v = operand->min; v >= 1 && v <= operand->max;) {
        append(text, size, length, "%ld", v);
        if (v > operand->max / 2)
            break;
        v *= 2;
        append(text, size, length, "%s", v > operand->max / 2 ? " or " : ", ");
    }
    return static_cast<int>(length);
}

extern "C" int kq7_check_operands(const kq7_operation *op, const long *operands, char *message,
                                  size_t size) {
    if (!op || (op->operand_count > 0 && !operands)) {
        errno = EINVAL;
        return -1;
    }
    for (int i = 0; i < op->operand_count; ++i) {
        const kq7_operand &o = op->operands[i];
        if (in_range(o, operands[i]))
            continue;
        if (message && size > 0) {
            char range[64];
            kq7_operand_range(&o, range, sizeof range);
            std::snprintf(message, size, "%s: %s %ld %s %s", op->name, o.name, operands[i],
                          o.power_of_two ? "is not one of" : "is out of range", range);
        }
        errno = EINVAL;
        return -1;
    }
    return 0;
}
