// SPDX-License-Identifier: MIT
// A line whose CTS stays off, as when the board's RTS is not wired to the Pi's CTS or the Pi's
// CTS pin was never switched over: the modem lines read without CTS, and the output queue
// holds three bytes that never go. What a pseudo-terminal cannot show (it has no modem lines,
// and its output queue is always empty). Linked into test builds of the programs with
// -Wl,--wrap=ioctl; with a silent kq7sim on the pty, nothing answers either, as nothing would
// reach the board.

#include <cstdarg>
#include <sys/ioctl.h>

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == TIOCMGET) {
        *static_cast<int *>(arg) = TIOCM_RTS | TIOCM_DTR; // ours up, the board's CTS not
        return 0;
    }
    if (request == TIOCOUTQ) {
        *static_cast<int *>(arg) = 3;
        return 0;
    }
    return __real_ioctl(fd, request, arg);
}
}
