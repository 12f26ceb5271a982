// SPDX-License-Identifier: MIT
// The serial line under a board: one system call per byte out, one read for what has come of a
// reply, a deadline per command or query when the board has a timeout, the port's settings put back
// on close. The handle API's boards and the classic API's one board are both serial lines; the
// classic API drives its own in the classic mode.
#pragma once

#include "transport.h"

#include "kq7.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/types.h>
#include <termios.h>

namespace kq7_detail {

// The classic API's conventions on a line: no timeout, no cancel, a query takes whatever
// arrives as its reply, and a signal ends the wait for output to drain on close.
enum class Mode { handle, classic };

class SerialLine : public Transport {
  public:
    // nullptr with errno set on failure.
    static SerialLine *open(const char *path, const kq7_options &options, Mode mode);

    // 0 when every byte went out; -1 at the first that did not, the rest unsent.
    int send_bytes(const Bytes &bytes);
    // The reply to the request, or -1; a failed request reads nothing.
    int query_bytes(const Bytes &request, Reply reply, Mode mode);
    // Restores the settings once the output has drained, closes: the result of close.
    int close(Mode mode);

    int send(const Call &call) override { return send_bytes(call.bytes); }
    int query(const Call &call) override {
        return query_bytes(call.bytes, call.reply, Mode::handle);
    }
    int close() override { return close(Mode::handle); }
    int write_byte(int value) override;
    int read_byte() override;
    int read_word() override;
    int ready() override;
    int held_back() override;
    // A line without a timeout is left non-blocking while it is interruptible (see
    // set_nonblocking).
    int set_interruptible(bool on) override;

  private:
    SerialLine() = default;
    int put(std::uint8_t byte, const Deadline &deadline);
    int get(const Deadline &deadline);
    int get_some(std::uint8_t *bytes, int most, const Deadline &deadline);
    int get_word(const Deadline &deadline, int *owed);
    int wait_for(short events, const Deadline &deadline, bool always = false);
    int set_nonblocking(bool on);
    void owe(int bytes);
    int pass_over_late_replies(const Deadline &deadline);
    int send_locked(const Bytes &bytes, const Deadline &deadline);
    int drain_while_moving();
    int drain(Mode mode);

    int fd_ = -1;
    // The process that opened it: only that one puts the settings back on close.
    pid_t opener_ = 0;
    struct termios saved_ {};
    int timeout_ms_ = 0;
    // The line's descriptor is O_NONBLOCK: a line whose waits are all in poll(2) (a timeout, or
    // interruptible) tries each write at once and polls only when the line cannot take the byte.
    std::atomic<bool> nonblocking_{false};
    // Bytes of replies still to come to queries that gave up (a timeout, a signal): a board
    // answers every request in turn, so the next bytes it sends are those, and they are passed
    // over when they come. Forgotten at owed_until_, so that a board that never sends them
    // cannot hold up the queries after for ever.
    int owed_ = 0;
    Clock::time_point owed_until_{};
    // One command's bytes, or one query's request and reply, at a time.
    std::mutex mutex_;
};

} // namespace kq7_detail
