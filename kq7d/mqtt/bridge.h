// SPDX-License-Identifier: MIT
// kq7d's MQTT bridge: the board under kq7/NAME/ on a broker. Requests from the broker become
// request lines for the board worker, applied one after the other in the order they came; their
// answers and the states they leave are published back, as are the polled readings.
#pragma once

#include "settings.h"

#include <memory>
#include <string>

namespace kq7d {

class BoardWorker;
class Watches;

namespace mqtt {

class Bridge {
  public:
    // Reads the password file and prepares the client: throws std::runtime_error with the
    // reason when it cannot. Register before the worker starts (it listens to its state). The
    // polls are watches, taken once however many others watch the same reading (the socket's
    // clients, the page); with --poll-always, or without watches, the bridge polls on its own.
    Bridge(BoardWorker &worker, Watches *watches, const Settings &settings);
    // stop()
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // The page's address, which the discovery's device block gives Home Assistant as where the
    // board is configured. Before start.
    void set_configuration_url(const std::string &url);
    // Connects (in the background, retrying while the broker is away) and starts polling.
    void start();
    // Stops polling, publishes "offline" and leaves the broker. Idempotent.
    void stop();

  private:
    struct Core; // shared with the callbacks still queued on the worker
    std::shared_ptr<Core> core_;
};

} // namespace mqtt
} // namespace kq7d
