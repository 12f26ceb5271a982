// SPDX-License-Identifier: MIT
// A board reached through kq7d: the port's path is the daemon's Unix socket, and each operation
// goes as one request line of the daemon's protocol (daemon_protocol.h), answered by one line.
// Each request line carries what is left of its caller's timeout ("@MS LINE"), so that kq7d
// answers within it; a kq7d from before such lines refuses the first one, and is sent plain
// lines from then on.
#pragma once

#include "daemon_end.h"

#include "kq7.h"

#include <string>

namespace kq7_detail {

// Whether path names a Unix socket (a daemon's) rather than a device.
bool is_daemon_socket(const char *path);

class DaemonLink : public DaemonEnd {
  public:
    // Connects to the daemon: nullptr with errno set on failure.
    static DaemonLink *open(const char *path, const kq7_options &options);

    // Errors of its own, besides kq7d's answers: ETIMEDOUT when the daemon did not answer in
    // time, EIO for a daemon gone, ECANCELED, EINTR (interruptible).
    int close() override;

  private:
    DaemonLink() = default;
    std::optional<std::string> ask(const std::string &line, const Deadline &deadline) override;
    int wait_event(Event &event, const Deadline &deadline) override;
    int exchange(const std::string &line, const Deadline &deadline, std::string &answer);
    int send_pending(const Deadline &deadline);
    int take_input();
    int receive_answer(std::string &line, const Deadline &deadline);

    int fd_ = -1;
    // What has come of the daemon's lines but not been taken, what is still to go of a request
    // cut short, and how many answers are still owed to requests that gave up.
    std::string input_;
    std::string output_;
    int unanswered_ = 0;
    bool went_ = false; // the last exchange's request went, whole or in part
    EventQueue events_;
    // Whether this kq7d reads a request's deadline: not known until it has answered one.
    enum class TimedLines { unknown, read, refused } timed_lines_ = TimedLines::unknown;
};

} // namespace kq7_detail
