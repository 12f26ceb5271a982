// SPDX-License-Identifier: MIT
#include "period.h"

#include "number.h"

namespace kq7util {

using namespace std::chrono_literals;

std::optional<std::string> parse_period(const std::string &text,
                                        std::chrono::milliseconds &period) {
    std::size_t digits = text.find_first_not_of("0123456789");
    std::string number = text.substr(0, digits);
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    const std::string what = "'" + text + "' is not a period such as 200ms, 1s or 5min";
    if (number.empty() || number.size() > 9)
        return what;
    long n = parse_number(number).value_or(0); // 1 to 9 digits by now
    if (unit == "ms")
        period = std::chrono::milliseconds(n);
    else if (unit == "s")
        period = std::chrono::seconds(n);
    else if (unit == "min")
        period = std::chrono::minutes(n);
    else
        return what;
    if (period < 10ms || period > std::chrono::hours(24))
        return "period " + text + " is not in 10ms..24h";
    return std::nullopt;
}

} // namespace kq7util
