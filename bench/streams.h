// SPDX-License-Identifier: MIT
// Byte streams recorded from the library onto a real pseudo-terminal: what the demo sends, and
// one of every command. The decoder benchmark and the fuzzer's seeds start from them.
#pragma once

#include <cstdint>
#include <vector>

namespace kq7bench {

using Stream = std::vector<std::uint8_t>;

// A reset, then one whole fade cycle: 510 steps of LED and PWM.
Stream demo_stream();
// Every command and query the library has, with operands that take both argument forms.
Stream every_command_stream();

} // namespace kq7bench
