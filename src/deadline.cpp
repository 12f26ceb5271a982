// SPDX-License-Identifier: MIT
#include "deadline.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kq7_detail {

int Deadline::left() const {
    if (!bounded)
        return -1;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now()).count();
    return ns <= 0 ? 0 : static_cast<int>((ns + 999999) / 1000000);
}

Interrupts::~Interrupts() {
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

bool Interrupts::make_wake_fd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0)
        fd = above_standard_descriptors(fd);
    if (fd < 0)
        return false;
    wake_fd_ = fd;
    return true;
}

void Interrupts::cancel() {
    cancelled_ = true;
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        // Never read back: it stays readable, so later waits end at once too. An eventfd that is
        // full is readable already.
        ssize_t ignored = write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }
}

bool Interrupts::is_cancelled() const {
    if (!cancelled_)
        return false;
    errno = ECANCELED;
    return true;
}

bool Interrupts::retry() const { return errno == EINTR && !interruptible; }

int Interrupts::wait_for(int fd, short events, const Deadline &deadline) const {
    const Deadline bound = limit_ ? Deadline(deadline, *limit_) : deadline;
    for (;;) {
        struct pollfd p[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
        int n = poll(p, wake_fd_ >= 0 ? 2 : 1, bound.left());
        if (n > 0 && p[1].revents)
            return is_cancelled() ? -1 : 0;
        if (n > 0)
            return 0;
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR || interruptible)
            return -1;
    }
}

int above_standard_descriptors(int fd) {
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

} // namespace kq7_detail
