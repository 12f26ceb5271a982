// SPDX-License-Identifier: MIT
// A board reached through an MQTT broker, as bridged there by kq7d: each operation is one
// request line of kq7d's protocol (daemon_protocol.h) published to kq7/NAME/command as an MQTT 5
// request (a response topic of this board's own and correlation data), and its answer is the one
// that comes back with the same correlation. The board's retained kq7/NAME/status says whether
// kq7d serves it.
#pragma once

#include "transport.h"

#include "kq7.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kq7_detail {

class Link;

class BrokerLink : public Transport {
  public:
    // Connects, subscribes, and waits for the board's status: nullptr with errno set and the
    // error's detail on failure (ENOTSUP in a library built without libmosquitto).
    static BrokerLink *open(const char *url, const kq7_options &options);
    ~BrokerLink() override;

    // Runs the call's operation: 0 for an output command, a query's reply, or -1 with errno:
    // ETIMEDOUT when no answer came in time, EIO when the board went offline or the broker went
    // away before the answer, EACCES when the broker refused the request, ECANCELED, EINTR
    // (interruptible), or the error kq7d answered. Single bytes: ENOTSUP.
    int send(const Call &call) override { return run(call); }
    int query(const Call &call) override { return run(call); }
    // Watches through kq7d's bridge, which polls the reading and publishes its events to this
    // board's own topic; the link renews them while it lasts, and asks for them anew after a
    // lost connection or a kq7d started again. next_event gives EIO while the board is offline.
    int watch(const char *reading, int period_ms) override;
    int unwatch(const char *reading) override;
    int next_event(char *reading, std::size_t size, int *value, int timeout_ms) override;
    // In a process other than the opener's (a child after fork), only lets go of the memory:
    // the connection is the opener's.
    int close() override;

  private:
    BrokerLink();
    int run(const Call &call);
    // 0 for kq7d's "ok", else -1 with errno as in run.
    int ok(const std::optional<std::string> &answer, const std::string &why);
    // ok of what ask(why) answers, in the board's turn (not once cancelled).
    template <class Ask> int ask_ok(Ask ask);

    std::unique_ptr<Link> link_;
    std::string name_;
    int timeout_ms_ = 0;
    pid_t opener_ = 0;
    // One request and its answer at a time: the connection's waits are one caller's.
    std::mutex mutex_;
};

// kq7_list_boards: the count, or -1 with errno set.
long list_boards(const char *url, const kq7_options &options, struct kq7_board_status **boards);

} // namespace kq7_detail
