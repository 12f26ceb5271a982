// SPDX-License-Identifier: MIT
#include "log.h"

#include "io.h"

namespace kq7d {

void log(const std::string &message) {
    std::string line = "kq7d: " + message + "\n";
    kq7util::write_all(2, line.data(), line.size()); // nothing to do if the log itself is gone
}

} // namespace kq7d
