// The Python Board: one open kq7::board, closed once, whose blocking calls run without the GIL.
#pragma once

#include "kq7.hpp"
#include "kq7_operations.h"

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>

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

    // Restores the port's settings and closes it; later calls raise ValueError. Idempotent.
    void close();
    bool closed() const { return closed_; }
    const std::string &path() const { return path_; }

    // Runs op with the given operands (op.operand_count of them): checked against the table
    // first (ValueError, nothing sent), then sent with the GIL released. Returns the reply of a
    // query, 0 for an output command; raises the Python exception for a failure.
    int call(const kq7_operation &op, const long *operands);

  private:
    std::string path_;
    std::optional<double> timeout_;
    kq7::board board_;
    // Calls share the board (the library serialises them); close() waits for them to finish.
    std::shared_mutex lock_;
    std::atomic<bool> closed_{false}; // read without the lock, which a call may hold long
};

} // namespace kq7py
