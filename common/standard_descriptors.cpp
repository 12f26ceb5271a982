// SPDX-License-Identifier: MIT
#include "standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kq7util {

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is fd: those below it are open by now.
        open("/dev/null", O_RDWR);
    }
}

} // namespace kq7util
