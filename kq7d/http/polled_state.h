// The page's state found out by polling: the board worker is asked for the pins and their
// directions, the counter and the watched A/D channels at their periods, and the LED and the PWM
// duties are learnt from the requests sent through the page (the board cannot be asked for
// them; until the page sets one it is not known). After each request through the page the
// pins and the counter are asked for again at once, so that every page shows its effect.
#pragma once

#include "mqtt/polled_reading.h"
#include "state_source.h"

#include <memory>
#include <vector>

namespace kq7d {

class BoardWorker;

namespace http {

class PolledState : public StateSource {
  public:
    // One poll: a request line and the readings its replies are, in order.
    struct Watch {
        std::string request;
        std::vector<std::string> names;
        std::chrono::milliseconds period{0};
        bool sampled = false; // every reply is told (a plot's point), not only a change
    };

    // The polls for --http-watch's readings: those given, and the pins (with their directions)
    // and the counter at the default period unless they are among them.
    static std::vector<Watch> watches_for(const std::vector<mqtt::Poll> &asked);

    // Register before the worker starts: it listens to the board's state.
    PolledState(BoardWorker &worker, std::vector<Watch> watches);
    ~PolledState() override; // stop()

    std::vector<std::string> readings() const override;
    void start(Listener &listener) override;
    void stop() override;
    void requested(const std::string &line, const std::string &answer) override;

  private:
    struct Core; // shared with the answers still queued on the worker
    std::shared_ptr<Core> core_;
};

} // namespace http
} // namespace kq7d
