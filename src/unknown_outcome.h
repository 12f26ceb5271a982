// SPDX-License-Identifier: MIT
// What a caller is told of a request that went to kq7d (through its socket or a broker) and got
// no answer in time: the request may have been applied, may be applied yet, or not at all.
// "Timed out" alone reads as "not done", and a write reported so and then applied is worse
// than one reported as unknown.
#pragma once

#include <string>

namespace kq7_detail {

// "no answer in time: whether the board applied 'setled 1' is unknown"
std::string unknown_outcome(const std::string &line);

} // namespace kq7_detail
