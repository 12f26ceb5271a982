// SPDX-License-Identifier: MIT
// kq7ctl's (and kq7d's) list of the commands they know, as their "unknown command" message gives
// it: the library's table in order, then sleep. From the table, so that no test keeps a copy.
#pragma once

#include "kq7_operations.h"

#include <string>

inline std::string known_commands() {
    std::size_t count = 0;
    const kq7_operation *table = kq7_operations(&count);
    std::string names;
    for (std::size_t i = 0; i < count; ++i)
        names += std::string(table[i].name) + " ";
    return names + "sleep";
}
