// SPDX-License-Identifier: MIT
#include "board_time.h"

#include "command_language.h"

#include <vector>

namespace kq7d::mqtt {

std::chrono::milliseconds board_time(const std::string &line) {
    std::vector<kq7wire::Step> steps;
    if (kq7wire::parse_words(kq7wire::words_of(line), steps) || steps.empty())
        return command_time;
    std::chrono::milliseconds total{0};
    for (const kq7wire::Step &step : steps)
        total += step.op ? command_time : std::chrono::milliseconds(step.sleep_ms);
    return total;
}

} // namespace kq7d::mqtt
