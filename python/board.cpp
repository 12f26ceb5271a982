#include "board.h"

#include "errors.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <pybind11/pybind11.h>
#include <system_error>

namespace py = pybind11;

namespace kq7py {

kq7::options options_of(std::optional<double> timeout, bool shared) {
    kq7::options o;
    o.shared = shared;
    if (timeout) {
        // A zero timeout means "no timeout" to the library, so a tiny one is rounded up to 1 ms
        // rather than down to for ever.
        double ms = std::ceil(*timeout * 1000);
        if (!(*timeout > 0) || !(ms <= INT_MAX))
            throw py::value_error("timeout must be a positive number of seconds (at most " +
                                  std::to_string(INT_MAX / 1000) + ") or None");
        o.timeout = std::chrono::milliseconds(static_cast<long long>(ms));
    }
    return o;
}

namespace {

// Opening may wait on the port's driver (a USB adapter's, say), so it runs without the GIL.
kq7::board open_board(const std::string &path, std::optional<double> timeout, bool shared,
                      const std::string &password_file, const std::string &cafile) {
    kq7::options o = options_of(timeout, shared);
    o.mqtt_password_file = password_file;
    o.mqtt_cafile = cafile;
    int err;
    std::string detail;
    {
        py::gil_scoped_release unlocked;
        try {
            return kq7::board(path, o);
        } catch (const std::system_error &e) {
            err = e.code().value();
            detail = kq7_error_detail(); // this thread's, as the open was
        }
    }
    raise_os_error(err, path, timeout, detail);
}

} // namespace

Board::Board(std::string path, std::optional<double> timeout, bool shared,
             const std::string &mqtt_password_file, const std::string &mqtt_cafile)
    : path_(std::move(path)), timeout_(timeout),
      board_(open_board(path_, timeout, shared, mqtt_password_file, mqtt_cafile)) {}

void Board::close() {
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::shared_mutex> hold(lock_);
        if (closed_)
            return;
        closed_ = true;
        try {
            board_.close();
        } catch (const std::system_error &e) {
            err = e.code().value();
        }
    }
    if (err)
        raise_os_error(err, path_, timeout_);
}

int Board::call(const kq7_operation &op, const long *operands) {
    char message[160];
    if (kq7_check_operands(&op, operands, message, sizeof message) != 0)
        throw py::value_error(message);
    int values[3] = {};
    for (int i = 0; i < op.operand_count; ++i)
        values[i] = static_cast<int>(operands[i]);
    int result = -1;
    int err = 0;
    std::string detail;
    bool was_closed = false;
    {
        py::gil_scoped_release unlocked;
        std::shared_lock<std::shared_mutex> hold(lock_);
        if (closed_) {
            was_closed = true;
        } else {
            result = kq7_call(board_.native_handle(), &op, values);
            err = errno;
            if (result < 0)
                detail = kq7_error_detail();
        }
    }
    if (was_closed)
        throw py::value_error("I/O operation on a closed kq7.Board");
    if (result < 0)
        raise_os_error(err, path_, timeout_, detail);
    return result;
}

} // namespace kq7py
