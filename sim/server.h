// SPDX-License-Identifier: MIT
// kq7sim's serving loop: the host's bytes from the port through the board model, replies back
// when they are due, the world's changes to the board's inputs (its waves' steps and the control
// channel's requests), what happened to the output files and the live view, and the signals
// that end it all or are passed on to the command run on the port.
#pragma once

#include "child_command.h"
#include "control_channel.h"
#include "controller.h"
#include "live_view.h"
#include "options.h"
#include "output_files.h"
#include "pacing.h"
#include "pty_port.h"
#include "world.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kq7sim {

class Server : private PtyPort::Listener {
  public:
    explicit Server(Options options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serves until a signal ends it or the command exits; the process's exit status.
    int run();

    // Reply bytes held for a host that does not take them; at this many the board stops taking
    // the host's bytes, as flow control would hold the host back.
    static constexpr std::size_t held_limit = 256;

  private:
    using Clock = std::chrono::steady_clock;

    int start(sigset_t &previous); // 0, or the exit status
    void received(const std::uint8_t *bytes, std::size_t size) override;
    void took_back() override;
    void left() override;
    void take_input(bool all);
    void take(std::uint8_t byte);
    // note: what the trace adds after the command
    void answer(const Command &command, const Board::Effect &effect, const char *note);
    void trace(const std::string &text, const std::uint8_t *bytes, std::size_t size);
    void flush_replies();
    // Takes the world's steps due by t.
    void advance_world(Clock::time_point t);
    // A control request's answer.
    std::string control(const std::string &line);
    std::size_t held() const { return out_.size() + pacing_.waiting(); }
    bool wants_input() const { return in_taken_ == in_.size() && held() < held_limit; }
    Clock::time_point next_wakeup() const;
    bool handle_signals(int &status);
    std::chrono::nanoseconds since_start(Clock::time_point t) const { return t - start_; }

    Options options_;
    Decoder decoder_;
    Board board_;
    World world_;
    ControlChannel control_;
    LiveView view_;
    OutputFiles files_;
    Pacing pacing_;
    PtyPort port_;
    ChildCommand child_;
    Clock::time_point start_ = Clock::now();
    int signals_ = -1;
    std::vector<std::uint8_t> in_; // the host's bytes not taken yet
    std::size_t in_taken_ = 0;
    std::vector<std::uint8_t> out_; // replies due, not yet taken by the line
};

} // namespace kq7sim
