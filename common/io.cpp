// SPDX-License-Identifier: MIT
#include "io.h"

#include <cerrno>
#include <unistd.h>

namespace kq7util {

bool write_all(int fd, const void *data, std::size_t size) {
    auto *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t read_all(int fd, void *data, std::size_t size) {
    auto *p = static_cast<unsigned char *>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

} // namespace kq7util
