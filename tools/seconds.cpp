// SPDX-License-Identifier: MIT
#include "seconds.h"

#include "number.h"

namespace kq7ctl {

std::optional<Seconds> parse_seconds(std::string_view text, long most) {
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    auto digits = [](std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    if (whole.empty() || !digits(whole) || !digits(fraction) ||
        (dot != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    auto sec = kq7util::parse_number(whole); // digits only by now: decimal, no 0x
    if (!sec || *sec > most)
        return std::nullopt;
    long usec = 0;
    for (std::size_t i = 0; i < 6; ++i)
        usec = usec * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // Below a microsecond, rounded up: a time that is not zero never becomes zero.
    long s = *sec;
    if (fraction.size() > 6 &&
        fraction.substr(6).find_first_not_of('0') != std::string_view::npos && ++usec == 1000000) {
        usec = 0;
        ++s;
    }
    if (s > most || (s == most && usec > 0))
        return std::nullopt;
    return Seconds{s, usec};
}

} // namespace kq7ctl
