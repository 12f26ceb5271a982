// SPDX-License-Identifier: MIT
// How much output a serial line still holds, for the library's drain: tcdrain cannot be bounded,
// and a line that flow control holds back would keep it waiting for ever, with nothing but a
// signal to end it.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

namespace kq7util {

// The bytes queued in the kernel, plus one while a UART's transmitter is not yet empty (which a
// USB adapter's driver may know too); -1 with errno for a descriptor that cannot tell at all.
inline int output_pending(int fd) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0)
        return -1;
    unsigned int lsr = 0;
    // Only some drivers know TIOCSERGETLSR (a pseudo-terminal: ENOTTY).
    if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT))
        ++queued;
    return queued;
}

} // namespace kq7util
