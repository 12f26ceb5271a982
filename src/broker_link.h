// A board reached through an MQTT broker, as bridged there by kq7d: each operation is one
// request line published to kq7/NAME/command as an MQTT 5 request (a response topic of this
// board's own and correlation data), and its answer is the one that comes back with the same
// correlation. The board's retained kq7/NAME/status says whether kq7d serves it.
#pragma once

#include "kq7.h"
#include "kq7_operations.h"

namespace kq7_detail {

// Connects, subscribes, and waits for the board's status: nullptr with errno set and the error's
// detail on failure (ENOTSUP in a library built without libmosquitto).
kq7_board *open_broker(const char *url, const kq7_options &options);
// In a process other than the opener's (a child after fork), only frees the board: the
// connection is the opener's.
int close_broker(kq7_board *board);
// kq7_cancel's part: the requests waiting end with ECANCELED, and every one after.
void cancel_broker(kq7_board *board);
// Runs op with operands already checked: 0 for an output command, a query's reply, or -1 with
// errno: ETIMEDOUT when no answer came in time, EIO when the board went offline or the broker
// went away before the answer, EACCES when the broker refused the request, or the error kq7d
// answered.
int broker_call(kq7_board *board, const kq7_operation &op, const long *operands);
// kq7_list_boards: the count, or -1 with errno set.
long list_boards(const char *url, const kq7_options &options, struct kq7_board_status **boards);

} // namespace kq7_detail
