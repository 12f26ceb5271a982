// SPDX-License-Identifier: MIT
// The Python Board: one open kq7::board, closed once, whose blocking calls run without the GIL.
#pragma once

#include "kq7.hpp"
#include "kq7_operations.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kq7py {

// The library's options for a timeout in seconds (nullopt: as long as it takes): ValueError for
// one that is not a positive number.
kq7::options options_of(std::optional<double> timeout, bool shared);

class Board {
  public:
    // timeout in seconds, nullopt to wait as long as it takes. Raises the Python exception for
    // a port that cannot be opened, ValueError for a timeout that is not a positive number.
    // mqtt_password_file and mqtt_cafile: for a board on a broker, "" for the defaults.
    Board(std::string path, std::optional<double> timeout, bool shared,
          const std::string &mqtt_password_file = "", const std::string &mqtt_cafile = "");

    // Ends the calls other threads have under way (they raise ValueError), then restores the
    // port's settings and closes it; later calls raise ValueError. Idempotent: a second close
    // returns once the first has closed the port.
    void close();
    bool closed() const { return state_ != State::open; }
    const std::string &path() const { return path_; }
    // The same board opened again, with the same options but its own timeout: a connection of
    // its own to the same kq7d or broker (the change source's, whose waits for events would
    // hold this one).
    Board *reopened(std::optional<double> timeout) const;

    // Runs op with the given operands (op.operand_count of them): checked against the table
    // first (ValueError, nothing sent), then sent with the GIL released. Returns the reply of a
    // query, 0 for an output command; raises the Python exception for a failure. A signal ends
    // the wait at once: its Python handler runs, and the call is made again unless the handler
    // raised (KeyboardInterrupt).
    int call(const kq7_operation &op, const long *operands);

    // Through kq7d only (OSError ENOTSUP on a serial line): kq7_watch, kq7_unwatch (every watch
    // for nullopt) and kq7_next_event, whose timeout in seconds is nullopt for no limit; it
    // returns nullopt when none came in time. Raise as call does.
    void watch(const std::string &reading, double period);
    void unwatch(const std::optional<std::string> &reading);
    std::optional<std::pair<std::string, int>> next_event(std::optional<double> timeout);

    // sim: boards only (OSError ENOTSUP on any other): kq7_sim_request (ValueError saying what
    // is wrong), kq7_sim_output and the trace's lines not taken yet (kq7_sim_next_trace).
    void sim_request(const std::string &request);
    int sim_output(const std::string &output);
    std::vector<std::string> sim_trace();

  private:
    // Runs f, one of the kq7_sim_ functions, on the open board: its result, or the Python
    // exception for its failure (ValueError with the library's words for EINVAL).
    template <class F> int simulated(F f);
    enum class State { open, closing, closed };
    // A call begins only while the board is open, and close() waits until those under way are
    // over: close never waits behind calls that begin after it (a shared mutex could keep it
    // waiting as long as threads keep calling).
    bool begin_call();
    // Runs f (which returns -1 with errno on failure) as call runs a call: without the GIL,
    // ended by close, made again after a signal whose handler did not raise; with
    // none_on_timeout, ETIMEDOUT gives -1 rather than TimeoutError.
    template <class F> int guarded(F f, bool none_on_timeout = false);
    void end_call();

    std::string path_;
    std::optional<double> timeout_;
    std::string mqtt_password_file_, mqtt_cafile_;
    kq7::board board_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> calls_{0};             // under way
    std::atomic<State> state_{State::open}; // read without the mutex by closed()
};

} // namespace kq7py
