// SPDX-License-Identifier: MIT
// Whole buffers through descriptors that may take or give fewer bytes than asked, or be
// interrupted by a signal.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace kq7util {

// Writes all size bytes: true, or false with errno set (a descriptor that takes nothing gives EIO).
bool write_all(int fd, const void *data, std::size_t size);
// Reads until size bytes or end of file: the count read, or -1 with errno set.
ssize_t read_all(int fd, void *data, std::size_t size);

} // namespace kq7util
