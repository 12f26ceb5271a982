// SPDX-License-Identifier: MIT
// kq7d's log: standard error, one line per event, each line written whole by one call so that
// lines from the worker thread and the serving loop never mix.
#pragma once

#include <string>

namespace kq7d {

void log(const std::string &message); // writes "kq7d: MESSAGE\n"

} // namespace kq7d
