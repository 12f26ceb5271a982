// SPDX-License-Identifier: MIT
// kq7d's page: the HTTP server and the state it shows, put together for main. The state comes
// from a StateSource: the daemon's own knowledge of the board (model_state.h).
#pragma once

#include "settings.h"

#include <memory>
#include <string>

namespace kq7d {

class BoardWorker;
class Watches;

namespace http {

class ModelState;
class Server;

class Page {
  public:
    // Reads its files and listens: throws std::runtime_error with the reason when it cannot.
    // Before the worker starts (the state listens to the board's state).
    Page(BoardWorker &worker, Watches &watches, const Settings &settings, const std::string &port,
         bool verbose);
    ~Page(); // stop()
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;

    std::string url() const;
    // Once the worker has started.
    void start();
    // Before the worker stops. Idempotent.
    void stop();

  private:
    std::unique_ptr<ModelState> state_;
    std::unique_ptr<Server> server_;
};

} // namespace http
} // namespace kq7d
