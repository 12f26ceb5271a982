// SPDX-License-Identifier: MIT
// A line whose output never drains, as behind a board that holds CTS off for ever: what a
// pseudo-terminal cannot show, its output queue being always empty. Linked into a test build of
// kq7ctl with -Wl,--wrap=tcdrain, so that its close waits until a signal ends the wait.

#include <cerrno>
#include <unistd.h>

extern "C" int __wrap_tcdrain(int) {
    pause(); // returns once a signal's handler has run
    errno = EINTR;
    return -1;
}
