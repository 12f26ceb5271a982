// kq7sim's serving side: the pseudo-terminal, the host's bytes through the board model, replies
// back, the trace, the live view, the waveform, the EEPROM file, and the optional command run
// on the port.
#pragma once

#include "controller.h"
#include "eeprom_file.h"
#include "live_view.h"
#include "options.h"
#include "sink.h"
#include "vcd.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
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

    // Reply bytes held for a host that does not take them; at this many the board stops taking
    // the host's bytes, as flow control would hold the host back.
    static constexpr std::size_t held_limit = 256;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    int open_files(); // 0, or the exit status
    bool open_port();
    bool make_link();
    bool start_command(const sigset_t &unblock);
    void read_host(bool to_the_end);
    void host_left();
    void append_input(const std::uint8_t *bytes, std::size_t size);
    void take_input(bool all);
    void take(std::uint8_t byte);
    // note: what the trace adds after the command
    void answer(const Command &command, const Board::Effect &effect, const char *note);
    void trace(const std::string &text, const std::uint8_t *bytes, std::size_t size);
    void flush_replies();
    std::size_t held() const;
    bool wants_input() const;
    Clock::time_point next_wakeup() const;
    Clock::time_point event_time() const;
    bool handle_signals(int &status);
    void watch_for_host();
    int finish(int status);

    Options options_;
    Decoder decoder_;
    Board board_;
    LiveView view_;
    std::unique_ptr<Sink> trace_;
    int trace_fd_ = -1;
    bool trace_failed_ = false;
    Vcd vcd_;
    std::unique_ptr<Sink> vcd_sink_;
    int vcd_fd_ = -1;
    EepromFile eeprom_;
    bool eeprom_failed_ = false;
    Clock::time_point start_ = Clock::now();
    int master_ = -1;
    int watch_ = -1;            // inotify: a host opening the port
    bool host_present_ = false; // someone holds the port open
    int signals_ = -1;
    pid_t child_ = -1;
    std::string slave_path_;
    std::vector<std::uint8_t> in_; // the host's bytes not taken yet
    std::size_t in_taken_ = 0;
    std::deque<Pending> pending_;
    std::vector<std::uint8_t> out_;
    // With --line-rate: when the bytes of in_ were read, when the last byte taken had come in
    // whole, and when the line back to the host is free again.
    Clock::time_point in_arrived_;
    Clock::time_point in_free_;
    Clock::time_point out_free_;
};

} // namespace kq7sim
