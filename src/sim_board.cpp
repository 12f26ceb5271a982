// SPDX-License-Identifier: MIT
#include "sim_board.h"

#include "answer.h"
#include "controller.h"
#include "eeprom_file.h"
#include "error_detail.h"
#include "io.h"
#include "option_value.h"
#include "options.h"
#include "world.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace kq7_detail {

namespace {

// The oldest lines of the trace go first beyond this many: a program that runs for days on a
// sim: board must not grow without end for a trace nobody reads.
constexpr std::size_t trace_limit = 10000;

// "on" or "off" (1 or 0) for a fault: fills on, or says what is wrong.
std::optional<std::string> switch_of(const std::string &word, bool &on) {
    if (word == "on" || word == "1")
        on = true;
    else if (word == "off" || word == "0")
        on = false;
    else
        return "'" + word + "' is not on or off";
    return std::nullopt;
}

class SimBoard final : public Transport, public SimSide {
  public:
    SimBoard(const kq7sim::Options &options, int timeout_ms)
        : options_(options), world_(options_), timeout_ms_(timeout_ms) {
        board_.answers = options_.answers;
        world_.start(board_);
    }

    // Opens the EEPROM file, when there is one, and what waits need: "" or what went wrong.
    std::string start() {
        if (!interrupts.make_wake_fd())
            return std::string("eventfd: ") + std::strerror(errno);
        if (options_.trace_path == "-") {
            trace_fd_ = STDERR_FILENO;
        } else if (!options_.trace_path.empty()) {
            trace_fd_ = ::open(options_.trace_path.c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
            if (trace_fd_ < 0)
                return options_.trace_path + ": " + std::strerror(errno);
        }
        if (options_.eeprom_path.empty())
            return "";
        std::string error;
        errno = 0;
        kq7sim::EepromFile::Opened r = eeprom_.open(options_.eeprom_path, board_.eeprom, error);
        if (r == kq7sim::EepromFile::Opened::Refused)
            errno = EINVAL; // not a file to use as an image
        else if (r == kq7sim::EepromFile::Opened::Failed && errno == 0)
            errno = EIO;
        return r == kq7sim::EepromFile::Opened::Ok ? "" : error;
    }

    int send(const Call &call) override {
        std::lock_guard<std::mutex> line(line_mutex_);
        if (interrupts.is_cancelled())
            return -1;
        feed(call.bytes.data, static_cast<std::size_t>(call.bytes.size));
        return 0;
    }

    int query(const Call &call) override {
        std::lock_guard<std::mutex> line(line_mutex_);
        if (interrupts.is_cancelled())
            return -1;
        Deadline deadline(timeout_ms_);
        {
            // A reply only ever follows its request: what came before is not this one's.
            std::lock_guard<std::mutex> model(model_mutex_);
            replies_.clear();
        }
        feed(call.bytes.data, static_cast<std::size_t>(call.bytes.size));
        int high = take(deadline);
        if (high < 0)
            return drop_rest();
        if (call.reply != Reply::word)
            return high;
        int low = take(deadline);
        if (low < 0) {
            if (errno == ETIMEDOUT)
                errno = EPROTO; // half a reply came: the board answered, but not in full
            return drop_rest();
        }
        return high * 256 + low;
    }

    ~SimBoard() override {
        if (trace_fd_ > STDERR_FILENO)
            ::close(trace_fd_);
    }

    int close() override { return 0; }

    int write_byte(int value) override {
        if (value < 0 || value > 255) {
            errno = EINVAL;
            return -1;
        }
        std::lock_guard<std::mutex> line(line_mutex_);
        if (interrupts.is_cancelled())
            return -1;
        std::uint8_t byte = static_cast<std::uint8_t>(value);
        feed(&byte, 1);
        return 0;
    }

    int read_byte() override {
        std::lock_guard<std::mutex> line(line_mutex_);
        return take(Deadline(timeout_ms_));
    }

    int read_word() override {
        std::lock_guard<std::mutex> line(line_mutex_);
        Deadline deadline(timeout_ms_);
        int high = take(deadline);
        if (high < 0)
            return -1;
        int low = take(deadline);
        if (low < 0) {
            if (errno == ETIMEDOUT)
                errno = EPROTO;
            return -1;
        }
        return high * 256 + low;
    }

    int ready() override {
        std::lock_guard<std::mutex> model(model_mutex_);
        if (interrupts.is_cancelled())
            return -1;
        return !replies_.empty() && replies_.front().due <= Clock::now() ? 1 : 0;
    }

    int request(const char *line) override;
    int output(const char *what) override;
    int next_trace(char *line, std::size_t size) override;

  private:
    struct Pending {
        Clock::time_point due;
        std::uint8_t byte;
    };

    std::int64_t now_us(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    }

    // Takes the world's steps due by now, then each of the host's bytes through the decoder and
    // the board, queueing the replies for when they are due.
    void feed(const std::uint8_t *bytes, std::size_t size) {
        std::lock_guard<std::mutex> model(model_mutex_);
        auto now = Clock::now();
        advance(now);
        for (std::size_t i = 0; i < size; ++i)
            take_byte(bytes[i], now);
    }

    void advance(Clock::time_point now) {
        std::int64_t us = now_us(now);
        if (us < world_.next_step())
            return;
        world_.advance(board_, us, [this](std::int64_t, const std::vector<std::string> &lines) {
            for (const std::string &l : lines)
                trace("world: " + l);
        });
    }

    void take_byte(std::uint8_t byte, Clock::time_point now) {
        kq7sim::Decoded d = decoder_.feed(byte);
        if (d.dropped_size)
            trace(
                kq7sim::trace_text("incomplete command dropped", d.dropped.data(), d.dropped_size));
        if (d.unexpected) {
            char text[32];
            std::snprintf(text, sizeof text, "unexpected byte 0x%02x", byte);
            trace(kq7sim::trace_text(text, &byte, 1));
        }
        if (!d.has_command)
            return;
        int address = board_.arg;
        std::uint8_t saved = board_.eeprom[static_cast<std::size_t>(address)];
        kq7sim::Board::Effect e = board_.apply(d.command);
        const char *note = "";
        if (e.eeprom_written && !options_.eeprom_path.empty() &&
            eeprom_.save(static_cast<std::size_t>(address),
                         board_.eeprom[static_cast<std::size_t>(address)])) {
            // A write that could not be saved does not take, as on kq7sim's board.
            board_.eeprom[static_cast<std::size_t>(address)] = saved;
            note = " (not saved)";
        }
        kq7sim::Answer a = kq7sim::answer(d.command, e, options_, note, true);
        auto bytes = e.reply.bytes();
        auto due = now + std::chrono::milliseconds(options_.reply_delay_ms);
        for (int i = 0; i < a.sent; ++i)
            replies_.push_back({due, bytes[static_cast<std::size_t>(i)]});
        trace(kq7sim::trace_text(a.text, d.command.raw.data(), d.command.size));
    }

    // A line of the trace: kept for kq7_sim_next_trace, and written to the trace file when there
    // is one (a trace it cannot write is lost, never the board's call).
    void trace(std::string line) {
        if (trace_fd_ >= 0) {
            std::string whole = line + "\n";
            (void)kq7util::write_all(trace_fd_, whole.data(), whole.size());
        }
        if (trace_.size() == trace_limit)
            trace_.pop_front();
        trace_.push_back(std::move(line));
    }

    // The next reply byte once it is due, or -1 with errno: ETIMEDOUT at the deadline,
    // ECANCELED, EINTR on an interruptible board that a signal interrupted.
    int take(const Deadline &deadline) {
        for (;;) {
            Clock::time_point until = Clock::time_point::max();
            {
                std::lock_guard<std::mutex> model(model_mutex_);
                if (interrupts.is_cancelled())
                    return -1;
                auto now = Clock::now();
                if (!replies_.empty() && replies_.front().due <= now) {
                    int byte = replies_.front().byte;
                    replies_.pop_front();
                    return byte;
                }
                if (!replies_.empty())
                    until = replies_.front().due;
                if (deadline.bounded && now >= deadline.at) {
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
            // No descriptor of its own: the wait is the wake descriptor's (kq7_cancel), a
            // signal's and the time's.
            int r = until == Clock::time_point::max()
                        ? interrupts.wait_for(-1, POLLIN, deadline)
                        : interrupts.wait_for(-1, POLLIN, Deadline(deadline, until));
            if (r < 0 && errno != ETIMEDOUT)
                return -1;
        }
    }

    // A query that gave up: the rest of its reply, when it comes, is no later query's.
    int drop_rest() {
        int saved = errno;
        std::lock_guard<std::mutex> model(model_mutex_);
        replies_.clear();
        errno = saved;
        return -1;
    }

    // The line: one request and its reply at a time, as on a serial line.
    std::mutex line_mutex_;
    // The board, its world and its replies, which the world's requests reach from any thread
    // while the host waits for a reply.
    std::mutex model_mutex_;
    kq7sim::Options options_;
    kq7sim::Decoder decoder_;
    kq7sim::Board board_;
    kq7sim::World world_;
    kq7sim::EepromFile eeprom_;
    int timeout_ms_;
    Clock::time_point start_ = Clock::now();
    std::deque<Pending> replies_;
    std::deque<std::string> trace_;
    int trace_fd_ = -1;
};

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while ((i = line.find_first_not_of(" \t", i)) != std::string::npos) {
        std::size_t end = line.find_first_of(" \t", i);
        words.push_back(line.substr(i, end == std::string::npos ? end : end - i));
        i = end;
    }
    return words;
}

int refuse(const std::string &why) {
    set_error_detail(why);
    errno = EINVAL;
    return -1;
}

// The faults, which kq7sim takes on its command line alone: "silent on", "short-reply off",
// "reply-delay 50". Nothing when line is none of them; else what is wrong, or "" when done.
std::optional<std::string> fault_request(const std::vector<std::string> &w,
                                         kq7sim::Options &options) {
    if (w.empty() || (w[0] != "silent" && w[0] != "short-reply" && w[0] != "reply-delay"))
        return std::nullopt;
    if (w.size() != 2)
        return w[0] + (w[0] == "reply-delay" ? " takes milliseconds: reply-delay MS"
                                             : " takes on or off: " + w[0] + " on|off");
    if (w[0] == "reply-delay") {
        if (auto e = kq7util::number_option("reply-delay", w[1], 0, 60000, options.reply_delay_ms,
                                            "milliseconds"))
            return *e;
        return "";
    }
    bool &field = w[0] == "silent" ? options.silent : options.short_reply;
    if (auto e = switch_of(w[1], field))
        return w[0] + ": " + *e;
    return "";
}

int SimBoard::request(const char *line) {
    clear_error_detail();
    if (!line)
        return refuse("no request");
    std::lock_guard<std::mutex> model(model_mutex_);
    std::vector<std::string> w = words_of(line);
    if (auto fault = fault_request(w, options_)) {
        if (!fault->empty())
            return refuse(*fault);
        trace(std::string("world: ") + line);
        return 0;
    }
    auto now = Clock::now();
    advance(now); // the steps before it first, in order
    kq7sim::World::Outcome r = world_.request(line, now_us(now), board_);
    if (r.error)
        return refuse(*r.error + "; or silent on|off, short-reply on|off, reply-delay MS");
    trace("world: " + r.done);
    return 0;
}

int SimBoard::output(const char *what) {
    clear_error_detail();
    std::lock_guard<std::mutex> model(model_mutex_);
    advance(Clock::now());
    std::string name = what ? what : "";
    long n = 0;
    auto numbered = [&](const char *prefix, long low, long high) {
        std::size_t size = std::strlen(prefix);
        return name.compare(0, size, prefix) == 0 &&
               !kq7util::number_in(name.substr(size), low, high, n);
    };
    if (name == "led")
        return board_.led ? 1 : 0;
    if (name == "pins")
        return board_.pin_levels();
    if (name == "tris")
        return board_.tris;
    if (name == "arg")
        return board_.arg;
    if (numbered("pin/", 0, 7))
        return (board_.pin_levels() >> n) & 1;
    if (numbered("pwm/", -1, 7))
        return n < 0 ? board_.pwm_main : board_.pwm[static_cast<std::size_t>(n)];
    if (numbered("eeprom/", 0, kq7sim::Board::eeprom_size - 1))
        return board_.eeprom[static_cast<std::size_t>(n)];
    return refuse("'" + name +
                  "' is none of led, pins, pin/N, tris, arg, pwm/C (-1..7), "
                  "eeprom/ADDRESS");
}

int SimBoard::next_trace(char *line, std::size_t size) {
    std::lock_guard<std::mutex> model(model_mutex_);
    if (trace_.empty())
        return 0;
    if (!line || size <= trace_.front().size()) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(line, trace_.front().c_str(), trace_.front().size() + 1);
    trace_.pop_front();
    return 1;
}

} // namespace

bool is_sim_path(const char *path) { return path && std::strncmp(path, "sim:", 4) == 0; }

Transport *open_sim_board(const char *path, const kq7_options &options) {
    if (!is_sim_path(path) || options.timeout_ms < 0) {
        errno = EINVAL;
        return nullptr;
    }
    kq7sim::Options o;
    std::string rest = path + 4;
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        start = comma == std::string::npos ? rest.size() : comma + 1;
        if (item.empty())
            continue;
        std::size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (auto e =
                kq7sim::set_board_option(name, eq == std::string::npos ? nullptr : &value, o)) {
            refuse("'" + std::string(path) + "': " + *e);
            return nullptr;
        }
    }
    auto *board = new SimBoard(o, options.timeout_ms);
    std::string error = board->start();
    if (!error.empty()) {
        int saved = errno;
        delete board;
        set_error_detail(error);
        errno = saved;
        return nullptr;
    }
    return board;
}

SimSide *sim_side_of(Transport *transport) {
    auto *side = dynamic_cast<SimSide *>(transport);
    if (!side)
        errno = ENOTSUP;
    return side;
}

} // namespace kq7_detail
