// SPDX-License-Identifier: MIT
// Descriptors 0, 1 and 2 as every program must find them before it opens anything: a closed one
// would be taken by the next open (a port, a trace file), and whatever the program prints to
// standard output or error would go there instead.
#pragma once

namespace kq7util {

// Opens /dev/null onto each of 0, 1 and 2 that is closed. Call first thing in main.
void open_standard_descriptors();

} // namespace kq7util
