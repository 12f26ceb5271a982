// kq7sim's serving side: the pseudo-terminal, the host's bytes through the board model, replies
// back, the trace, the live view, the EEPROM file, and the optional command run on the port.
#pragma once

#include "controller.h"
#include "live_view.h"
#include "options.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kq7sim {

class Server {
  public:
    explicit Server(Options options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serves until a signal ends it or the command exits; the process's exit status.
    int run();

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    bool open_port();
    bool make_link();
    bool start_command(const sigset_t &unblock);
    void take_input(); // all the host's bytes waiting on the line
    void take(std::uint8_t byte);
    void answer(const Command &command, const Board::Effect &effect);
    void trace(const std::string &text, const std::uint8_t *bytes, std::size_t size);
    void flush_replies();
    int poll_timeout() const;
    bool handle_signals(int &status);

    Options options_;
    Decoder decoder_;
    Board board_;
    LiveView view_;
    std::FILE *trace_ = nullptr;
    Clock::time_point start_ = Clock::now();
    int master_ = -1;
    int slave_ = -1; // held open so hosts can come and go without hanging the line up
    int signals_ = -1;
    pid_t child_ = -1;
    std::string slave_path_;
    std::deque<Pending> pending_;
    std::vector<std::uint8_t> out_;
};

} // namespace kq7sim
