// A board reached through kq7d: the port's path is the daemon's Unix socket, and each operation
// goes as one request line in kq7ctl's command language, answered by one line.
#pragma once

#include "kq7.h"
#include "kq7_operations.h"

#include <string>

namespace kq7_detail {

// Whether path names a Unix socket (a daemon's) rather than a device.
bool is_daemon_socket(const char *path);
// Connects to the daemon: nullptr with errno set on failure.
kq7_board *open_daemon(const char *path, const kq7_options &options);
int close_daemon(kq7_board *board);
// Runs op with operands already checked: 0 for an output command, a query's reply, or -1 with
// errno: the one the daemon's answer names (the board's own failure, as a caller on the line
// would have had it), ETIMEDOUT when the daemon did not answer in time, EIO for a daemon gone.
int daemon_call(kq7_board *board, const kq7_operation &op, const long *operands);
// A request line of the daemon's own (watch, unwatch), answered "ok": 0, or -1 with the errno
// its error names (EPROTO for any other answer).
int daemon_request(kq7_board *board, const std::string &line);
// The next event of a watched reading: 0 with its reading and value; -1 with ETIMEDOUT when none
// came within timeout_ms (< 0: no limit), ECANCELED, EINTR (interruptible), EIO (daemon gone).
int daemon_next_event(kq7_board *board, int timeout_ms, std::string &reading, long &value);

} // namespace kq7_detail
