// SPDX-License-Identifier: MIT
// One caller of kq7d, whichever way it came (a socket client, the MQTT bridge's callers, the
// page): its requests read once and run on the board worker in the order it gave them, a bad
// one answered in its turn with nothing sent; its watches; the answers it is still owed; and
// when it stops waiting for each (its deadline, which the worker keeps to). The front ends keep
// their own framing (lines, messages, POSTs) and where the answers go, and nothing else.
#pragma once

#include "board_worker.h"
#include "request.h"
#include "watches.h"

#include <functional>
#include <memory>
#include <string>

namespace kq7d {

class Session {
  public:
    // A request's one answer, without its newline: on the worker's thread, or at once from
    // inside take while the worker is stopping.
    using Answer = std::function<void(const std::string &answer)>;
    // A watched reading's value (event_line makes its line): on the worker's thread.
    using Event = std::function<void(const std::string &reading, long value)>;
    // What answers a watch request instead of the session's own watches (the bridge's callers,
    // whose watches are leased): on the worker's thread, in the request's turn.
    using WatchHandler = std::function<std::string(const kq7wire::WatchRequest &)>;

    // watches: where its watches are kept; none for a caller that takes no events (its watch
    // requests are then refused with ENOTSUP unless a WatchHandler answers them).
    Session(BoardWorker &worker, Watches *watches, Event event = {});
    ~Session(); // end()
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // A request line (kq7wire::parse_request: with its "@MS " deadline, if any, counted from
    // received, the earliest the line can have come), run in its turn; answer gets its answer.
    void take(std::string line, Answer answer,
              kq7wire::Clock::time_point received = kq7wire::Clock::now());
    // A request read already (the bridge's and the page's, which frame it otherwise).
    void take(kq7wire::Request request, Answer answer, WatchHandler handler = {});
    // The answers it is owed: requests taken and not answered yet. Any thread.
    int owed() const;
    // Ends its watches: no event is told after this returns on the worker's thread, nor is an
    // answer given to it. Idempotent.
    void end();

  private:
    struct State; // shared with the requests still queued on the worker
    std::shared_ptr<State> state_;
};

} // namespace kq7d
