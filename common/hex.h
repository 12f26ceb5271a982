// SPDX-License-Identifier: MIT
// Bytes as text, for traces and test messages: "06 80 54 e4".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kq7util {

std::string hex(const std::uint8_t *bytes, std::size_t size);

} // namespace kq7util
