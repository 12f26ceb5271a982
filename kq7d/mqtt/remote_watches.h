// SPDX-License-Identifier: MIT
// The watches asked for through the broker: a caller's request "watch READING PERIOD", sent
// with a response topic and correlation data, has each value of the reading published to that
// topic as an event line ("event pins 0x0f") with the same correlation data, first as it is,
// then at each change. A caller on the broker can vanish without a word, so each watch lasts a
// lease, which the caller renews by asking again with the same correlation data; a request
// with new correlation data is a new watch (its first value told again). Unwatched, or its
// lease run out, a watch is no longer polled for that caller.
#pragma once

#include "watch_request.h"
#include "watches.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kq7d::mqtt {

class RemoteWatches {
  public:
    // Publishes an event: the topic, the line and the correlation data.
    using Publish =
        std::function<void(const std::string &, const std::string &, const std::string &)>;
    static constexpr std::chrono::seconds default_lease{30};
    // Watches at once, for all callers: beyond, a watch is refused with EBUSY.
    static constexpr std::size_t default_limit = 256;

    RemoteWatches(Watches &watches, Publish publish,
                  std::chrono::milliseconds lease = default_lease,
                  std::size_t limit = default_limit);
    // Ends every watch.
    ~RemoteWatches();
    RemoteWatches(const RemoteWatches &) = delete;
    RemoteWatches &operator=(const RemoteWatches &) = delete;

    // The answer line to request from the caller whose answers go to response_topic, on the
    // worker's thread in the request's turn.
    std::string request(const std::string &response_topic, const std::string &correlation,
                        const kq7wire::WatchRequest &request);
    // How many watches are kept (for the tests).
    std::size_t size() const;

  private:
    struct State; // shared with the watches' listeners
    std::shared_ptr<State> state_;
};

} // namespace kq7d::mqtt
