// SPDX-License-Identifier: MIT
#include "board.h"

#include "errors.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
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

// Opening may wait on the port's driver (a USB adapter's, say), so it runs without the GIL. The
// board's waits are interruptible: a Ctrl-C must reach Python while a call waits.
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
            kq7::board board(path, o);
            board.set_interruptible(true);
            return board;
        } catch (const std::system_error &e) {
            err = e.code().value();
            detail = kq7_error_detail(); // this thread's, as the open was
        }
    }
    raise_os_error(err, path, timeout, detail);
}

// The GIL let go for the length of a call, as pybind11's gil_scoped_release does, less its look
// for pybind11's internals, which every call would pay.
struct WithoutGil {
    WithoutGil() : state(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state); }
    WithoutGil(const WithoutGil &) = delete;
    WithoutGil &operator=(const WithoutGil &) = delete;
    PyThreadState *state;
};

[[noreturn]] void raise_closed() { throw py::value_error("I/O operation on a closed kq7.Board"); }

// After EINTR: runs the Python signal handlers (in the main thread). False when one raised
// (KeyboardInterrupt): that exception is set.
bool signal_handled() { return PyErr_CheckSignals() == 0; }

} // namespace

Board::Board(std::string path, std::optional<double> timeout, bool shared,
             const std::string &mqtt_password_file, const std::string &mqtt_cafile)
    : path_(std::move(path)), timeout_(timeout), mqtt_password_file_(mqtt_password_file),
      mqtt_cafile_(mqtt_cafile),
      board_(open_board(path_, timeout, shared, mqtt_password_file, mqtt_cafile)) {}

Board *Board::reopened(std::optional<double> timeout) const {
    return new Board(path_, timeout, false, mqtt_password_file_, mqtt_cafile_);
}

// No lock on the way of every call: a call counts itself first and then reads the state, and
// close() sets the state first and then reads the count (both sequentially consistent), so
// that either the call sees the board closing, or close() sees the call and waits for it.
bool Board::begin_call() {
    calls_.fetch_add(1);
    if (state_.load() == State::open)
        return true;
    end_call();
    return false;
}

// The last call to end while the board closes wakes close(), under its mutex, so that the
// wake-up cannot fall between close()'s look at the count and its wait.
void Board::end_call() {
    if (calls_.fetch_sub(1) == 1 && state_.load() != State::open) {
        std::lock_guard<std::mutex> hold(mutex_);
        changed_.notify_all();
    }
}

void Board::close() {
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> hold(mutex_);
        if (state_ != State::open) {
            changed_.wait(hold, [this] { return state_ == State::closed; });
            return;
        }
        state_ = State::closing;
        // Calls waiting now (on a board that may never answer) end at once, and none begins.
        kq7_cancel(board_.native_handle());
        changed_.wait(hold, [this] { return calls_.load() == 0; });
        hold.unlock();
        try {
            board_.close();
        } catch (const std::system_error &e) {
            err = e.code().value();
        }
        hold.lock();
        state_ = State::closed;
        changed_.notify_all();
    }
    // The board is closed either way. A signal that ended the drain dropped the output still
    // queued: its KeyboardInterrupt, else InterruptedError says so.
    if (err == EINTR && !signal_handled())
        throw py::error_already_set();
    if (err)
        raise_os_error(err, path_, timeout_);
}

template <class F> int Board::guarded(F f, bool none_on_timeout) {
    for (;;) {
        int result = -1;
        int err = 0;
        bool began = false;
        {
            py::gil_scoped_release unlocked;
            began = begin_call();
            if (began) {
                result = f();
                err = errno;
                end_call();
            }
        }
        if (!began || (result < 0 && err == ECANCELED))
            raise_closed();
        if (result >= 0)
            return result;
        if (none_on_timeout && err == ETIMEDOUT)
            return -1;
        if (err == EINVAL)
            throw py::value_error(std::strerror(err));
        if (err != EINTR)
            raise_os_error(err, path_, timeout_);
        if (!signal_handled())
            throw py::error_already_set();
    }
}

void Board::watch(const std::string &reading, double period) {
    double ms = std::ceil(period * 1000);
    if (!(period > 0) || !(ms <= INT_MAX))
        throw py::value_error("period must be a positive number of seconds");
    guarded(
        [&] { return kq7_watch(board_.native_handle(), reading.c_str(), static_cast<int>(ms)); });
}

void Board::unwatch(const std::optional<std::string> &reading) {
    guarded(
        [&] { return kq7_unwatch(board_.native_handle(), reading ? reading->c_str() : nullptr); });
}

std::optional<std::pair<std::string, int>> Board::next_event(std::optional<double> timeout) {
    int ms = -1;
    if (timeout) {
        double t = std::ceil(*timeout * 1000);
        if (!(*timeout >= 0) || !(t <= INT_MAX))
            throw py::value_error("timeout must be a number of seconds, 0 or more, or None");
        ms = static_cast<int>(t);
    }
    char reading[KQ7_READING_SIZE];
    int value = 0;
    int got = guarded(
        [&] { return kq7_next_event(board_.native_handle(), reading, sizeof reading, &value, ms); },
        true);
    if (got < 0)
        return std::nullopt;
    return std::make_pair(std::string(reading), value);
}

int Board::call(const kq7_operation &op, const long *operands) {
    char message[160];
    if (kq7_check_operands(&op, operands, message, sizeof message) != 0)
        throw py::value_error(message);
    int values[3] = {};
    for (int i = 0; i < op.operand_count; ++i)
        values[i] = static_cast<int>(operands[i]);
    for (;;) {
        int result = -1;
        int err = 0;
        std::string detail;
        bool began = false;
        {
            WithoutGil unlocked;
            began = begin_call();
            if (began) {
                result = kq7_call(board_.native_handle(), &op, values);
                err = errno;
                if (result < 0)
                    detail = kq7_error_detail(); // this thread's, as the call was
                end_call();
            }
        }
        if (!began || (result < 0 && err == ECANCELED))
            raise_closed(); // by close() in another thread
        if (result >= 0)
            return result;
        if (err != EINTR)
            raise_os_error(err, path_, timeout_, detail);
        // Interrupted by a signal whose handler did not raise: made again, as Python makes
        // its interrupted system calls again. The board passes over the reply it still owed.
        if (!signal_handled())
            throw py::error_already_set();
    }
}

template <class F> int Board::simulated(F f) {
    if (!begin_call())
        raise_closed();
    int result = f(board_.native_handle());
    int err = errno;
    std::string detail = result < 0 ? kq7_error_detail() : "";
    end_call();
    if (result >= 0)
        return result;
    if (err == EINVAL)
        throw py::value_error(detail.empty() ? std::strerror(err) : detail);
    if (err == ENOTSUP)
        raise_os_error(err, path_, timeout_, "not a simulated board (sim:)");
    raise_os_error(err, path_, timeout_, detail);
}

void Board::sim_request(const std::string &request) {
    simulated([&](kq7_board *b) { return kq7_sim_request(b, request.c_str()); });
}

int Board::sim_output(const std::string &output) {
    return simulated([&](kq7_board *b) { return kq7_sim_output(b, output.c_str()); });
}

std::vector<std::string> Board::sim_trace() {
    std::vector<std::string> lines;
    char line[KQ7_SIM_TRACE_SIZE];
    while (simulated([&](kq7_board *b) { return kq7_sim_next_trace(b, line, sizeof line); }) == 1)
        lines.emplace_back(line);
    return lines;
}

} // namespace kq7py
