// SPDX-License-Identifier: MIT
// The command a mistyped word most likely meant: "stled" is setled, "hgih" high. The candidates
// are the library's table of operations (kq7_operations.h), sleep and any words the caller adds
// (kq7ctl's watch), so that no list of names is kept here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq7wire {

// The known command nearest word: one edit away (a letter left out, added, changed, or two
// swapped), two for a word of more than five letters; the first in the table's order on a tie.
// Nothing when none is that near, or when word is a command itself.
std::optional<std::string> nearest_command(const std::string &word,
                                           const std::vector<std::string> &also = {});

} // namespace kq7wire
