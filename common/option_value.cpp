// SPDX-License-Identifier: MIT
#include "option_value.h"

#include "number.h"

namespace kq7util {

std::optional<std::string> number_in(const std::string &text, long lo, long hi, long &out,
                                     const std::string &unit) {
    auto value = parse_number(text);
    if (!value || *value < lo || *value > hi)
        return "'" + text + "' is not a number" + (unit.empty() ? "" : " of " + unit) + " in " +
               std::to_string(lo) + ".." + std::to_string(hi);
    out = *value;
    return std::nullopt;
}

std::optional<std::string> number_option(const std::string &option, const std::string &text,
                                         long lo, long hi, long &out, const std::string &unit) {
    if (auto error = number_in(text, lo, hi, out, unit))
        return option + ": " + *error;
    return std::nullopt;
}

} // namespace kq7util
