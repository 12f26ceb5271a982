// SPDX-License-Identifier: MIT
/*
 * kq7_operations.h: the controller's operations as data, one entry each: its name, its operands
 * with their ranges, and the kind of reply. kq7ctl's parser and help, the handle API's operand
 * checks and the language bindings all read this one table.
 */
#ifndef KQ7_OPERATIONS_H
#define KQ7_OPERATIONS_H

#include "kq7.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kq7_reply_kind { KQ7_REPLY_NONE, KQ7_REPLY_BYTE, KQ7_REPLY_WORD };

struct kq7_operand {
    const char *name; /* lower case, as kq7ctl's help spells it in upper case */
    long min;
    long max;
    int power_of_two; /* 1: only the powers of two in min..max (setcounter's scale: 1, 2, 4, 8) */
    int has_default;  /* 1: may be left out, meaning default_value */
    long default_value;
};

struct kq7_operation {
    const char *name;
    int operand_count;
    struct kq7_operand operands[3];
    enum kq7_reply_kind reply;
    const char *summary; /* one line: what it does, the bytes it sends */
};

/* The whole table, in the order of the operations' codes; *count gets its length. */
const struct kq7_operation *kq7_operations(size_t *count);
/* The operation of that name, or NULL when there is none. */
const struct kq7_operation *kq7_find_operation(const char *name);
/* The operand's range as kq7ctl's messages and help, kq7d and the Python docstrings write it:
 * "0..7", or for powers of two "1, 2, 4 or 8". Writes at most size bytes, ended by a NUL when
 * size > 0, and returns the length of the whole text as snprintf does (text may be NULL when
 * size is 0); -1 with errno EINVAL for a NULL operand. */
int kq7_operand_range(const struct kq7_operand *operand, char *text, size_t size);
/* 0 when every operand (op->operand_count of them) is in range; else -1 with errno EINVAL and,
 * when message is not NULL, what is wrong in at most size bytes, such as
 * "high: pin 9 is out of range 0..7" or "setcounter: scale 3 is not one of 1, 2, 4 or 8". */
int kq7_check_operands(const struct kq7_operation *op, const long *operands, char *message,
                       size_t size);
/* Runs op on board with op->operand_count operands: output commands give 0, queries their reply;
 * -1 with errno set on failure (EINVAL, with nothing sent, for an operand out of range). */
int kq7_call(kq7_board *board, const struct kq7_operation *op, const int *operands);

#ifdef __cplusplus
}
#endif

#endif /* KQ7_OPERATIONS_H */
