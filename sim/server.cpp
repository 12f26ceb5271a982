// SPDX-License-Identifier: MIT
#include "server.h"

#include "answer.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kq7sim {

Server::Server(Options options)
    : options_(std::move(options)), world_(options_), view_(1), files_(options_),
      pacing_(options_.line_rate, std::chrono::milliseconds(options_.reply_delay_ms),
              std::chrono::milliseconds(options_.word_gap_ms)) {
    board_.answers = options_.answers;
    world_.start(board_);
}

Server::~Server() {
    if (signals_ >= 0)
        close(signals_);
}

int Server::start(sigset_t &previous) {
    signal(SIGXFSZ, SIG_IGN); // a file over the size limit is a write error, reported
    if (int status = files_.open(board_))
        return status;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN); // a trace or output pipe that closes must not kill the board
    std::optional<std::string> error;
    if (signals_ < 0)
        error = std::string("signalfd: ") + std::strerror(errno);
    else if (!(error = port_.open()) && !options_.link_path.empty())
        error = port_.link(options_.link_path);
    if (!error && !options_.control_path.empty())
        error = control_.open(options_.control_path);
    if (error) {
        complain(*error);
        return 1;
    }
    std::printf("%s\n", port_.path().c_str());
    std::fflush(stdout);
    if (!options_.command.empty() &&
        (error = child_.start(options_.command, port_.path(), previous))) {
        complain(*error);
        return 1;
    }
    view_.show(board_);
    return 0;
}

int Server::run() {
    sigset_t previous;
    if (int status = start(previous))
        return status;
    int status = 0;
    std::vector<pollfd> fds;
    for (;;) {
        advance_world(Clock::now());
        take_input(false);
        flush_replies();
        fds.assign(3, {signals_, POLLIN, 0});
        port_.poll_entries(fds[1], fds[2], wants_input(), !out_.empty());
        control_.poll_entries(fds);
        if (port_.host_present() && pacing_.wait_for_reply())
            continue; // sent by flush_replies, on time
        struct timespec timeout, *t = nullptr;
        Clock::time_point wake = next_wakeup();
        if (wake != Clock::time_point::max()) {
            auto left = std::max(Clock::duration::zero(), wake - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            t = &timeout;
        }
        int r = ppoll(fds.data(), fds.size(), t, nullptr);
        if (r < 0 && errno != EINTR) {
            complain(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (r <= 0)
            continue;
        if ((fds[0].revents & POLLIN) && handle_signals(status))
            break;
        port_.serve(fds[1], fds[2], *this);
        control_.serve(fds, 3, [this](const std::string &line) { return control(line); });
    }
    // What the host sent just before the end is still decoded, so the trace, the waveform and
    // the EEPROM file have it all.
    port_.read_rest(*this);
    take_input(true);
    view_.finish(std::chrono::milliseconds(500));
    return files_.finish(status, since_start(Clock::now()));
}

// True when the server must stop, with the exit status set.
bool Server::handle_signals(int &status) {
    struct signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD) {
            if (auto ended = child_.ended()) {
                status = *ended;
                return true;
            }
        } else if (child_.started()) {
            child_.pass_on(sig);
        } else {
            status = 0;
            return true;
        }
    }
    return false;
}

void Server::received(const std::uint8_t *bytes, std::size_t size) {
    if (in_taken_ == in_.size()) {
        in_.clear();
        in_taken_ = 0;
        pacing_.arrived(Clock::now());
    }
    in_.insert(in_.end(), bytes, bytes + size);
}

void Server::took_back() {
    in_.clear();
    in_taken_ = 0;
    decoder_ = Decoder{};
}

// Replies already on the line are lost with the port's buffers; one not due yet still goes out
// when it is, to whoever holds the port then.
void Server::left() {
    take_input(true);
    out_.clear();
}

// Takes the host's bytes while replies are taken (and, on a paced line, as each byte has come
// in whole); with all, every byte there is.
void Server::take_input(bool all) {
    auto now = Clock::now();
    while (in_taken_ < in_.size()) {
        if (!all && port_.host_present() && held() >= held_limit)
            break; // the host is not taking its replies: hold it back
        if (!pacing_.may_take(now, all))
            break;
        take(in_[in_taken_++]);
    }
    if (in_taken_ == in_.size()) {
        in_.clear();
        in_taken_ = 0;
    }
}

void Server::take(std::uint8_t byte) {
    Decoded d = decoder_.feed(byte);
    if (d.dropped_size)
        trace("incomplete command dropped", d.dropped.data(), d.dropped_size);
    if (d.unexpected) {
        char text[32];
        std::snprintf(text, sizeof text, "unexpected byte 0x%02x", byte);
        trace(text, &byte, 1);
    }
    if (!d.has_command)
        return;
    advance_world(pacing_.event_time());
    int address = board_.arg;
    std::uint8_t saved = board_.eeprom[address];
    Board::Effect e = board_.apply(d.command);
    const char *note = "";
    if (e.eeprom_written &&
        !files_.save_eeprom(static_cast<std::size_t>(address), board_.eeprom[address])) {
        // A write that could not be saved does not take, as a cell that failed to program keeps
        // what it held: the board never answers a value the image does not have.
        board_.eeprom[address] = saved;
        note = " (not saved)";
    }
    answer(d.command, e, note);
    if (e.view_changed)
        view_.show(board_);
    files_.record(board_, since_start(pacing_.event_time()));
}

void Server::answer(const Command &command, const Board::Effect &effect, const char *note) {
    Answer a = kq7sim::answer(command, effect, options_, note, port_.host_present());
    if (a.sent)
        pacing_.reply(effect.reply.bytes().data(), static_cast<std::size_t>(a.sent));
    trace(a.text, command.raw.data(), command.size);
}

void Server::trace(const std::string &text, const std::uint8_t *bytes, std::size_t size) {
    files_.trace(since_start(pacing_.event_time()), text, bytes, size);
}

void Server::flush_replies() {
    std::vector<std::uint8_t> due = pacing_.due(Clock::now());
    if (port_.host_present()) // else it goes out on a line nobody listens to
        out_.insert(out_.end(), due.begin(), due.end());
    std::size_t n = port_.send(out_.data(), out_.size());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

std::int64_t micros(std::chrono::nanoseconds t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t).count();
}

} // namespace

void Server::advance_world(Clock::time_point t) {
    if (micros(since_start(t)) < world_.next_step())
        return;
    world_.advance(board_, micros(since_start(t)),
                   [this](std::int64_t us, const std::vector<std::string> &lines) {
                       std::chrono::microseconds at(us);
                       for (const std::string &line : lines)
                           files_.trace(at, "world: " + line, nullptr, 0);
                       files_.record(board_, at);
                   });
}

std::string Server::control(const std::string &line) {
    auto now = Clock::now();
    advance_world(now); // the steps before it first, in order
    World::Outcome r = world_.request(line, micros(since_start(now)), board_);
    if (r.error)
        return "error: " + *r.error;
    files_.trace(since_start(now), "world: " + r.done, nullptr, 0);
    if (r.board_reset) {
        decoder_ = Decoder(); // a command half taken is lost with the rest of the board's state
        view_.show(board_);
    }
    files_.record(board_, since_start(now));
    return "ok";
}

Server::Clock::time_point Server::next_wakeup() const {
    Clock::time_point wake = pacing_.next_reply();
    if (world_.next_step() != Wave::never)
        wake = std::min(wake, start_ + std::chrono::microseconds(world_.next_step()));
    // Bytes held back while the host's replies piled up are taken as soon as there is room
    // again: nothing else would wake the loop for them, as the host's next bytes are not read
    // before these are taken.
    if (in_taken_ < in_.size() && held() < held_limit)
        wake = std::min(wake, pacing_.next_byte());
    if (port_.must_look_for_host())
        wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
    return wake;
}

} // namespace kq7sim
