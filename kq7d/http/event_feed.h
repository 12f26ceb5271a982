// SPDX-License-Identifier: MIT
// The pages' live feed (Server-Sent Events): the latest state of the board as the state source
// tells it, sent whole to each page that connects, then every change to all of them, with the
// answers of the requests that changed something. It knows nothing of HTTP: a stream is text
// waiting to be taken, and a wake-up for its connection when there is more.
//
// Events (each "event: NAME", "data: JSON", a blank line):
//   state    {"port":..., "board":"online"|"offline", "readings":{NAME: value or null, ...}}
//   reading  {"name":"pins","value":15}
//   board    {"online":true}
//   request  {"request":"setled 1","answer":"ok"}
//   history  {"span_ms":900000,"readings":{NAME:[[AGO_MS,value or null],...],...}}: sent
//            once, after state, to a page that connects: the plotted readings' recent past
//            (history.h)
#pragma once

#include "history.h"
#include "state_source.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq7d::http {

struct FeedLimits {
    std::size_t max_clients = 64;        // event streams at once, as the socket's clients
    std::size_t max_backlog = 64 * 1024; // a stream's events not taken yet; then it ends
};

class EventFeed : public StateSource::Listener {
  public:
    class Stream {
      public:
        // Copies into buf at most max bytes of what waits. 0 when nothing does: then suspend
        // has been called, under the stream's lock, and the wake given to open() will be called
        // once when more comes or the stream ends. -1 once the stream has ended.
        long take(char *buf, std::size_t max, const std::function<void()> &suspend);

      private:
        friend class EventFeed;
        std::mutex mutex_;
        std::string out_;
        std::size_t opening_ = 0; // the bytes of the state and history not taken yet, which
                                  // the backlog's limit leaves out
        bool ended_ = false;
        bool waiting_ = false;
        std::function<void()> wake_;
    };

    EventFeed(std::string port, const std::vector<std::string> &readings, FeedLimits limits = {});

    // A new stream, starting with the whole state, or nullptr when there are max_clients
    // already (or the feed has ended).
    std::shared_ptr<Stream> open(std::function<void()> wake);
    // The stream's connection is gone.
    void close(const std::shared_ptr<Stream> &stream);
    std::size_t clients() const;

    void changed(const Reading &reading) override;
    void board_state(bool up) override;
    // A request through the page was answered.
    void answered(const std::string &line, const std::string &answer);
    // A comment line, so that a stream whose page is gone is found out, and proxies keep it.
    void heartbeat();
    // The whole state, as the "state" event has it.
    std::string state_json() const;
    // The same as values: whether the board is there, and each reading in order.
    struct Snapshot {
        bool up = true;
        std::vector<Reading> readings;
    };
    Snapshot snapshot() const;
    // Ends every stream (each is woken to finish) and opens no more.
    void end();

  private:
    void send(const std::string &event, const std::string &data,
              const std::function<void()> &update = nullptr);
    std::string state_json_locked() const;

    const std::string port_;
    const FeedLimits limits_;
    mutable std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, std::optional<long>> values_;
    bool up_ = true;
    bool ended_ = false;
    History history_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

} // namespace kq7d::http
