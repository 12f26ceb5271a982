// SPDX-License-Identifier: MIT
// Waiting on a board's descriptor, for every transport: the deadline of a command or query, and
// what else ends a wait (a signal for an interruptible board, kq7_cancel).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace kq7_detail {

using Clock = std::chrono::steady_clock;

// When the current command or query must be over; none without a timeout.
struct Deadline {
    // The clock is read only for a bounded wait: an unbounded byte costs no more than write(2).
    explicit Deadline(int timeout_ms) : bounded(timeout_ms > 0) {
        if (bounded)
            at = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    // Whichever of deadline and until comes first.
    Deadline(const Deadline &deadline, Clock::time_point until)
        : bounded(true), at(deadline.bounded ? std::min(deadline.at, until) : until) {}
    // A wait for an event (kq7_next_event): 0 is already over, a negative timeout never is.
    static Deadline for_event(int timeout_ms) {
        return timeout_ms < 0
                   ? Deadline(0)
                   : Deadline(Deadline(0), Clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    bool bounded;
    Clock::time_point at{};
    // Milliseconds left for poll(2), rounded up so that a wait never ends before the deadline;
    // -1 (for ever) when unbounded.
    int left() const;
};

// What ends a board's waits besides their deadline. Set from any thread.
class Interrupts {
  public:
    Interrupts() = default;
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;
    ~Interrupts();

    // The eventfd the waits watch besides the board's descriptor: false with errno on failure.
    // Without one (the classic API's board), kq7_cancel wakes no wait.
    bool make_wake_fd();
    // kq7_set_interruptible: a wait a signal interrupts ends with EINTR instead of going on.
    std::atomic<bool> interruptible{false};
    // Makes every call fail with ECANCELED, waking those waiting in poll.
    void cancel();
    // True (errno ECANCELED) once cancelled.
    bool is_cancelled() const;
    // Whether a system call that failed with errno should be made again.
    bool retry() const;
    // Every wait ends by until at the latest, as its deadline would (ETIMEDOUT): kq7d's bound
    // of a request by its caller's deadline; nullopt lifts it. From the thread that makes the
    // board's calls, between them (kq7d's worker, around each request): a plain value, as a
    // 64-bit atomic is no instruction of the ARMv5TE the Pi 1's build is made for. Inline: kq7d
    // sets it on a board a shared libkq7 made, which exports nothing of kq7_detail (board.h).
    void limit(std::optional<Clock::time_point> until) { limit_ = until; }

    // Waits until fd is ready for events or the deadline passes: 0 ready, -1 with ETIMEDOUT,
    // ECANCELED, EINTR (interruptible) or the error of poll. A hang-up counts as ready: the read
    // or write that follows reports it. Only a wait in poll(2), never restarted after a signal
    // handler, is sure to end when a signal comes.
    int wait_for(int fd, short events, const Deadline &deadline) const;

  private:
    std::atomic<bool> cancelled_{false};
    std::optional<Clock::time_point> limit_; // see limit
    int wake_fd_ = -1;
};

// fd itself, or a close-on-exec copy above 2 in its place: a program started with a standard
// descriptor closed must not print to the board or read its replies as input. -1 with errno set
// (fd closed) on failure.
int above_standard_descriptors(int fd);

} // namespace kq7_detail
