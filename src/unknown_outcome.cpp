// SPDX-License-Identifier: MIT
#include "unknown_outcome.h"

namespace kq7_detail {

std::string unknown_outcome(const std::string &line) {
    return "no answer in time: whether the board applied '" + line + "' is unknown";
}

} // namespace kq7_detail
