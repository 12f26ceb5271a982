#include "polled_reading.h"

#include "kq7_operations.h"

#include <array>

namespace kq7d::mqtt {

using namespace std::chrono_literals;

std::optional<std::string> parse_period(const std::string &text,
                                        std::chrono::milliseconds &period) {
    std::size_t digits = text.find_first_not_of("0123456789");
    std::string number = text.substr(0, digits);
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    const std::string what = "'" + text + "' is not a period such as 200ms, 1s or 5min";
    if (number.empty() || number.size() > 9)
        return what;
    long n = std::stol(number);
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

std::optional<std::string> parse_poll(const std::string &text, Poll &poll) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return "'" + text + "' is not READING=PERIOD, such as a2d/3=1s, pins=200ms or counter=5s";
    std::string reading = text.substr(0, eq);
    if (reading == "pins") {
        poll.topic = "pins";
        poll.request = "getpins";
    } else if (reading == "counter") {
        poll.topic = "counter";
        poll.request = "counter";
    } else if (reading.compare(0, 4, "a2d/") == 0) {
        std::string channel = reading.substr(4);
        if (channel.empty() || channel.size() > 3 ||
            channel.find_first_not_of("0123456789") != std::string::npos)
            return "'" + reading + "': '" + channel + "' is not a channel number";
        long operand = std::stol(channel);
        std::array<char, 160> message{};
        if (kq7_check_operands(kq7_find_operation("a2d"), &operand, message.data(),
                               message.size()) != 0)
            return std::string(message.data());
        poll.topic = reading;
        poll.request = "a2d " + channel;
    } else {
        return "'" + reading + "' is not a reading: a2d/CHANNEL, pins or counter";
    }
    return parse_period(text.substr(eq + 1), poll.period);
}

} // namespace kq7d::mqtt
