// SPDX-License-Identifier: MIT
// The page's state as kq7d knows it: the LED, the directions and the PWM duties from the model
// of the board (board_model.h), which every client's requests keep, and the pins, the counter
// and the A/D channels from the daemon's shared watches (watches.h), polled once for the page,
// the socket's watchers and everyone else. So a page shows what any client did, as it happens.
#pragma once

#include "reading.h"
#include "state_source.h"

#include <memory>
#include <vector>

namespace kq7d {

class BoardWorker;
class Watches;

namespace http {

class ModelState : public StateSource {
  public:
    // The readings the page polls for --http-watch: those given, and the pins and the counter
    // at the default period unless they are among them.
    static std::vector<kq7wire::Reading> polls_for(const std::vector<kq7wire::Reading> &asked);

    // Before the worker starts: it listens to the board's state.
    ModelState(BoardWorker &worker, Watches &watches, std::vector<kq7wire::Reading> polls);
    ~ModelState() override; // stop()

    std::vector<std::string> readings() const override;
    void start(Listener &listener) override;
    void stop() override;
    // The pins and the counter are read again at once: what the request did shows without
    // waiting a period.
    void requested(const std::string &line, const std::string &answer) override;

  private:
    struct Core; // shared with the model's and the watches' listeners
    std::shared_ptr<Core> core_;
};

} // namespace http
} // namespace kq7d
