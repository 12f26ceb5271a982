// SPDX-License-Identifier: MIT
// A board reached through an MQTT broker, as bridged there by kq7d: the transport over an MQTT
// session (broker_session.h), which every board this process opens on the same broker as the
// same user shares: one connection and one network thread for a fleet. Each operation is one
// request line of kq7d's protocol (daemon_protocol.h) published to kq7/NAME/command, and its answer
// is the one that comes back with the same correlation. The board's retained kq7/NAME/status says
// whether kq7d serves it.
#pragma once

#include "broker_session.h"
#include "daemon_end.h"

#include "kq7.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kq7_detail {

class BrokerLink : public DaemonEnd {
  public:
    // Connects, subscribes, and waits for the board's status: nullptr with errno set and the
    // error's detail on failure (ENOTSUP in a library built without libmosquitto).
    static BrokerLink *open(const char *url, const kq7_options &options);
    ~BrokerLink() override;

    // Errors of its own, besides kq7d's answers: ETIMEDOUT when no answer came in time, EIO
    // when the board went offline or the broker went away before the answer, EACCES when the
    // broker refused the request, ECANCELED, EINTR (interruptible). Watches go through kq7d's
    // bridge, which polls the reading and publishes its events to this board's own topic; the
    // session renews them while it lasts. next_event gives EIO while the board is offline.
    // close, in a process other than the opener's (a child after fork), only lets go of the
    // memory: the connection is the opener's.
    int close() override;

  private:
    BrokerLink();
    std::optional<std::string> ask(const std::string &line, const Deadline &deadline) override;
    std::optional<std::string> ask_watch(const char *reading, int period_ms,
                                         const Deadline &deadline) override;
    std::optional<std::string> ask_unwatch(const char *reading, const Deadline &deadline) override;
    int wait_event(Event &event, const Deadline &deadline) override;

    std::shared_ptr<BrokerSession> session_;
    BrokerSession::MemberHandle member_;
    std::string name_;
    pid_t opener_ = 0;
};

// kq7_list_boards: the count, or -1 with errno set (broker_list.cpp).
long list_boards(const char *url, const kq7_options &options, struct kq7_board_status **boards);

} // namespace kq7_detail
