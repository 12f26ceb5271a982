// SPDX-License-Identifier: MIT
// A board whose line a kq7d owns, reached by whatever way leads to that kq7d (its socket,
// daemon_link.h; its bridge on an MQTT broker, broker_link.h): what the two have in common. Each
// operation goes as one request line of kq7d's protocol (daemon_protocol.h) and comes back as
// one answer line; watches are kq7d's own request lines, and their events come of themselves,
// kept here until next_event takes them. A transport says only how a line reaches kq7d and how
// its answer and the events come back.
#pragma once

#include "deadline.h"
#include "transport.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kq7_detail {

// A watched reading's value, as an event line told it.
struct Event {
    std::string reading;
    long value = 0;
};

// The events of the readings watched that have come and not been taken, oldest first. Not
// locked: its owner's mutex guards it.
class EventQueue {
  public:
    // Beyond this many, the oldest are dropped: a caller that never takes them keeps the latest.
    static constexpr std::size_t max_events = 1024;

    void keep(Event event);
    // Keeps the event an event line tells: false for a line that is not one.
    bool keep_line(const std::string &line);
    // The oldest event, taken off: false when there is none.
    bool take(Event &event);
    bool empty() const { return events_.empty(); }

  private:
    std::deque<Event> events_;
};

class DaemonEnd : public Transport {
  public:
    // Runs the call's operation: 0 for an output command, a query's reply, or -1 with errno:
    // the error kq7d answered (the board's own failure, as a caller on the line would have had
    // it), or the transport's own (ask's). Single bytes have no request of their own in kq7d's
    // language: ENOTSUP.
    int send(const Call &call) final { return run(call); }
    int query(const Call &call) final { return run(call); }
    // kq7d's request lines watch and unwatch, answered "ok": 0, or -1 with the errno its error
    // names (EPROTO for any other answer); EINVAL for a reading or period it never takes.
    int watch(const char *reading, int period_ms) final;
    int unwatch(const char *reading) final;
    // The next event of a watched reading: 0 with its reading and value; -1 with ETIMEDOUT when
    // none came within timeout_ms (< 0: no limit), ECANCELED, EINTR (interruptible), EINVAL for
    // a short buffer, or the transport's own error (wait_event's).
    int next_event(char *reading, std::size_t size, int *value, int timeout_ms) final;

  protected:
    DaemonEnd() = default;

    // The caller's timeout for each request, in ms (0: none, kq7d's own timeout bounds it).
    int timeout_ms_ = 0;

    // The answer to one request line (without a newline), waited for until the deadline, which
    // the transport passes on to kq7d; or nothing with errno set (and the error's detail, where
    // there is more to say). Called in the caller's turn, never once cancelled.
    virtual std::optional<std::string> ask(const std::string &line, const Deadline &deadline) = 0;
    // A watch's request and its end: as ask, for a transport that must know of the watch before
    // its request goes (so that no event of it is passed over).
    virtual std::optional<std::string> ask_watch(const char *reading, int period_ms,
                                                 const Deadline &deadline);
    virtual std::optional<std::string> ask_unwatch(const char *reading, const Deadline &deadline);
    // Waits for the next event until the deadline: 0 with it, or -1 with errno. Called in the
    // caller's turn.
    virtual int wait_event(Event &event, const Deadline &deadline) = 0;

  private:
    // ask() in the caller's turn: -1 (ECANCELED) without it once cancelled, before or while
    // waiting for the turn.
    template <class Ask> int in_turn(Ask ask);
    int run(const Call &call);
    // 0 for kq7d's "ok", else -1 with errno (and the detail of kq7d's error).
    static int ok(const std::optional<std::string> &answer);

    // One request and its answer at a time: the waits of a connection are one caller's.
    std::mutex turn_;
};

} // namespace kq7_detail
