// SPDX-License-Identifier: MIT
// The operations' places in the table (src/operations.cpp), made from the list, and what the
// APIs read of their entries.
#pragma once

#include "kq7_operations.h"
#include "operation_list.h"
#include "transport.h"

namespace kq7_detail {

#define KQ7_OPERATION_ID(name, ...) name,
enum class Op { KQ7_OPERATION_LIST(KQ7_OPERATION_ID) count_of_operations };
#undef KQ7_OPERATION_ID

const kq7_operation &operation(Op op);
// What op waits for after its bytes: nothing for an output command, else its reply's kind.
Reply reply_of(Op op);

} // namespace kq7_detail
