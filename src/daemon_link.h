// SPDX-License-Identifier: MIT
// A board reached through kq7d: the port's path is the daemon's Unix socket, and each operation
// goes as one request line of the daemon's protocol (daemon_protocol.h), answered by one line.
#pragma once

#include "transport.h"

#include "kq7.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace kq7_detail {

// Whether path names a Unix socket (a daemon's) rather than a device.
bool is_daemon_socket(const char *path);

class DaemonLink : public Transport {
  public:
    // Connects to the daemon: nullptr with errno set on failure.
    static DaemonLink *open(const char *path, const kq7_options &options);

    // Runs the call's operation: 0 for an output command, a query's reply, or -1 with errno:
    // the one the daemon's answer names (the board's own failure, as a caller on the line would
    // have had it), ETIMEDOUT when the daemon did not answer in time, EIO for a daemon gone.
    int send(const Call &call) override { return run(call); }
    int query(const Call &call) override { return run(call); }
    int close() override;
    // Single bytes have no request of their own in the daemon's language: ENOTSUP.

    // kq7d's own request lines, watch and unwatch, answered "ok": 0, or -1 with the errno its
    // error names (EPROTO for any other answer); EINVAL for a reading or period it never takes.
    int watch(const char *reading, int period_ms) override;
    int unwatch(const char *reading) override;
    // The next event of a watched reading: 0 with its reading and value; -1 with ETIMEDOUT when
    // none came within timeout_ms (< 0: no limit), ECANCELED, EINTR (interruptible), EIO (daemon
    // gone), EINVAL for a short buffer.
    int next_event(char *reading, std::size_t size, int *value, int timeout_ms) override;

    // Event lines of the readings watched that came among the answers, oldest first, until
    // next_event takes them; the oldest are dropped beyond this many.
    static constexpr std::size_t max_events = 1024;

  private:
    DaemonLink() = default;
    int run(const Call &call);
    int request(const std::string &line);
    int exchange(const std::string &line, std::string &answer);
    int send_pending(const Deadline &deadline);
    int take_input();
    void keep_event(std::string line);
    int receive_answer(std::string &line, const Deadline &deadline);

    int fd_ = -1;
    int timeout_ms_ = 0;
    // What has come of the daemon's lines but not been taken, what is still to go of a request
    // cut short, and how many answers are still owed to requests that gave up.
    std::string input_;
    std::string output_;
    int unanswered_ = 0;
    std::deque<std::string> events_;
    // One request and its answer at a time.
    std::mutex mutex_;
};

} // namespace kq7_detail
