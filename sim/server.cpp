#include "server.h"

#include "hex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kq7sim {

namespace {

// 57600 baud, 8N1: a start bit, 8 data bits and a stop bit per byte.
constexpr auto byte_time = std::chrono::nanoseconds(10 * 1000000000LL / 57600);
// With --line-rate, a byte is taken up to this long before it has come in whole: its effects and
// its reply are timed from when it has, so a late wake-up costs nothing.
constexpr auto look_ahead = std::chrono::milliseconds(2);
// A reply byte is sent on its time by waking this long before and waiting out the rest awake:
// a timer's wake-up can be some 100 us late, more than half a byte's time.
constexpr auto spin = std::chrono::microseconds(150);

void complain(const std::string &message) { std::fprintf(stderr, "kq7sim: %s\n", message.c_str()); }

// A message at the end, when standard error may be a pipe nobody reads: given up on rather than
// waited for.
void report(const std::string &message) {
    struct pollfd p = {2, POLLOUT, 0};
    if (poll(&p, 1, 200) == 1 && (p.revents & POLLOUT))
        complain(message);
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status); // as a shell reports a command killed by a signal
}

// Whether two paths given for files the simulator writes name one file, existing or not.
bool same_file(const std::string &a, const std::string &b) {
    std::string ra = resolve_links(a), rb = resolve_links(b);
    struct stat sa, sb;
    if (stat(ra.c_str(), &sa) == 0 && stat(rb.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return ra == rb;
}

int open_output(const std::string &path) {
    // O_NONBLOCK: a FIFO without a reader is refused at once (ENXIO) rather than waited for.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); // the Sink's thread may wait
    return fd;
}

} // namespace

Server::Server(Options options) : options_(std::move(options)), view_(1) {
    board_.answers = options_.answers;
}

Server::~Server() {
    // The link goes with the port, unless a newer simulator has taken the name meanwhile.
    char target[PATH_MAX];
    ssize_t n = options_.link_path.empty()
                    ? -1
                    : readlink(options_.link_path.c_str(), target, sizeof target - 1);
    if (n > 0 && slave_path_ == std::string(target, static_cast<std::size_t>(n)))
        unlink(options_.link_path.c_str());
    for (int fd : {master_, signals_, watch_})
        if (fd >= 0)
            close(fd);
}

int Server::open_files() {
    struct Named {
        const char *option;
        const std::string &path;
    };
    const Named files[] = {
        {"--trace", options_.trace_path == "-" ? std::string() : options_.trace_path},
        {"--eeprom", options_.eeprom_path},
        {"--vcd", options_.vcd_path}};
    for (std::size_t i = 0; i < std::size(files); ++i)
        for (std::size_t j = i + 1; j < std::size(files); ++j)
            if (!files[i].path.empty() && !files[j].path.empty() &&
                same_file(files[i].path, files[j].path)) {
                complain(std::string(files[i].option) + " and " + files[j].option +
                         " name the same file, " + files[j].path);
                return 2;
            }
    // The image first: a refused one must not have cost the trace file its contents.
    if (!options_.eeprom_path.empty()) {
        std::string error;
        EepromFile::Opened r = eeprom_.open(options_.eeprom_path, board_.eeprom, error);
        if (r != EepromFile::Opened::Ok) {
            complain(error);
            return r == EepromFile::Opened::Refused ? 2 : 1;
        }
    }
    if (!options_.trace_path.empty()) {
        trace_fd_ = options_.trace_path == "-" ? 2 : open_output(options_.trace_path);
        if (trace_fd_ < 0) {
            complain(options_.trace_path + ": " + std::strerror(errno));
            return 1;
        }
        trace_ = std::make_unique<Sink>(trace_fd_);
    }
    if (!options_.vcd_path.empty()) {
        vcd_fd_ = open_output(options_.vcd_path);
        if (vcd_fd_ < 0) {
            complain(options_.vcd_path + ": " + std::strerror(errno));
            return 1;
        }
        vcd_sink_ = std::make_unique<Sink>(vcd_fd_);
        vcd_sink_->put(vcd_.start(board_));
    }
    return 0;
}

bool Server::open_port() {
    // Raw from the start, as a board's line would be: no echo of the host's bytes, no line
    // editing, nothing translated. Hosts set their own settings on top.
    struct termios tio = {};
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | HUPCL; // as a new terminal starts
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    char name[PATH_MAX];
    int slave = -1;
    if (openpty(&master_, &slave, name, &tio, nullptr) != 0) {
        complain(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        return false;
    }
    slave_path_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Replies must never block the loop: a host that stops reading leaves them queued here.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Packet mode: the master hears of a host's flush. Only a flush of what the host had not
    // sent yet matters here; a flush of its input drops what has reached it, and replies still
    // on their way come all the same, as a board's do.
    int on = 1;
    ioctl(master_, TIOCPKT, &on);
    // The port is not held open here: the line hangs up when the last host closes it, which is
    // how a host's leaving is known. A host's opening is heard through inotify.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, name, IN_OPEN) < 0) {
        close(watch_);
        watch_ = -1;
    }
    close(slave);
    return true;
}

// A link left by a simulator that was killed is replaced; anything else at the path is kept.
bool Server::make_link() {
    const std::string &link = options_.link_path;
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(link.c_str());
    if (symlink(slave_path_.c_str(), link.c_str()) != 0) {
        complain(link + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool Server::start_command(const sigset_t &unblock) {
    std::vector<std::string> words = command_words(options_.command, slave_path_);
    // Where the command's own programs look for a port not given (kq7ctl does).
    setenv("KQ7_PORT", slave_path_.c_str(), 1);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    child_ = fork();
    if (child_ < 0) {
        complain(std::string("cannot start a process: ") + std::strerror(errno));
        return false;
    }
    if (child_ == 0) {
        sigprocmask(SIG_SETMASK, &unblock, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execvp(argv[0], argv.data());
        complain(words[0] + ": " + std::strerror(errno));
        _exit(127);
    }
    return true;
}

int Server::run() {
    signal(SIGXFSZ, SIG_IGN); // a file over the size limit is a write error, reported
    if (int status = open_files())
        return status;

    sigset_t handled, previous;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN); // a trace or output pipe that closes must not kill the board
    if (options_.line_rate)
        prctl(PR_SET_TIMERSLACK, 1UL); // wake-ups on the byte's time, not 50 us after

    if (signals_ < 0 || !open_port())
        return 1;
    if (!options_.link_path.empty() && !make_link())
        return 1;
    std::printf("%s\n", slave_path_.c_str());
    std::fflush(stdout);
    if (!options_.command.empty() && !start_command(previous))
        return 1;
    view_.show(board_);

    int status = 0;
    for (;;) {
        take_input(false);
        flush_replies();
        watch_for_host();
        short master_events = 0;
        if (host_present_) {
            // Without wanting the host's bytes, POLLPRI still tells of a flush.
            master_events =
                short(POLLPRI | (wants_input() ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT));
        }
        struct pollfd fds[3] = {{signals_, POLLIN, 0},
                                {host_present_ ? master_ : -1, master_events, 0},
                                {host_present_ ? -1 : watch_, POLLIN, 0}};
        if (options_.line_rate && host_present_ && !pending_.empty() &&
            pending_.front().due - Clock::now() <= spin) {
            while (Clock::now() < pending_.front().due) {
            }
            continue; // sent by flush_replies, on time
        }
        struct timespec timeout, *t = nullptr;
        Clock::time_point wake = next_wakeup();
        if (wake != Clock::time_point::max()) {
            auto left = std::max(Clock::duration::zero(), wake - Clock::now());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            t = &timeout;
        }
        int r = ppoll(fds, 3, t, nullptr);
        if (r < 0 && errno != EINTR) {
            complain(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (r <= 0)
            continue;
        if ((fds[0].revents & POLLIN) && handle_signals(status))
            break;
        if (fds[2].revents & POLLIN) {
            char events[4096];
            while (read(watch_, events, sizeof events) > 0) {
            }
            host_present_ = true;
        }
        if (fds[1].revents & POLLHUP)
            host_left();
        else if (fds[1].revents & (POLLIN | POLLPRI | POLLERR))
            read_host(false);
    }
    // What the host sent just before the end is still decoded, so the trace, the waveform and
    // the EEPROM file have it all.
    read_host(true);
    take_input(true);
    return finish(status);
}

// When the byte being taken happened: on a paced line, when it had come in whole.
Server::Clock::time_point Server::event_time() const {
    return options_.line_rate ? in_free_ : Clock::now();
}

// Without inotify, whether a host has come is looked at on each round.
void Server::watch_for_host() {
    if (host_present_ || watch_ >= 0)
        return;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP))
        host_present_ = true;
}

int Server::finish(int status) {
    view_.finish(std::chrono::milliseconds(500));
    if (vcd_sink_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
        vcd_sink_->put(vcd_.end(us.count()));
        vcd_sink_->finish(std::chrono::seconds(2));
        if (vcd_sink_->error())
            report(options_.vcd_path +
                   ": cannot write the waveform: " + std::strerror(vcd_sink_->error()));
        else if (vcd_sink_->dropped())
            report(options_.vcd_path + ": the waveform is incomplete: " +
                   std::to_string(vcd_sink_->dropped()) + " pieces could not be written in time");
        if (vcd_sink_->error() || vcd_sink_->dropped())
            status = status ? status : 1;
    }
    if (trace_) {
        trace_->finish(std::chrono::seconds(1));
        std::string name = options_.trace_path == "-" ? "standard error" : options_.trace_path;
        if (trace_->error()) {
            if (!trace_failed_)
                report(name + ": cannot write the trace: " + std::strerror(trace_->error()));
            status = status ? status : 1;
        } else if (trace_->dropped()) {
            report("trace: " + std::to_string(trace_->dropped()) + " lines dropped, as " + name +
                   " did not take them in time");
        }
    }
    if (eeprom_failed_)
        status = status ? status : 1;
    return status;
}

// True when the server must stop, with the exit status set.
bool Server::handle_signals(int &status) {
    struct signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == ssize_t(sizeof info)) {
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGCHLD) {
            int ws;
            if (child_ > 0 && waitpid(child_, &ws, WNOHANG) == child_) {
                status = exit_status(ws);
                return true;
            }
        } else if (child_ > 0) {
            kill(child_, sig);     // the command decides how to end; we end when it has
            kill(child_, SIGCONT); // a stopped command would hold the signal for ever
        } else {
            status = 0;
            return true;
        }
    }
    return false;
}

bool Server::wants_input() const { return in_taken_ == in_.size() && held() < held_limit; }

std::size_t Server::held() const {
    std::size_t n = out_.size();
    for (const Pending &p : pending_)
        n += p.bytes.size();
    return n;
}

// Reads what the host sent: one read, or with to_the_end every byte there is.
void Server::read_host(bool to_the_end) {
    std::uint8_t buf[4097]; // a packet: one status byte, then up to 4096 bytes
    do {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || errno == EIO)
                host_left();
            return;
        }
        if (buf[0] != TIOCPKT_DATA) {
            if (buf[0] & TIOCPKT_FLUSHWRITE) { // the host took back what it had not sent
                in_.clear();
                in_taken_ = 0;
                decoder_ = Decoder{};
            }
            continue;
        }
        append_input(buf + 1, static_cast<std::size_t>(n - 1));
    } while (to_the_end);
}

// The last host closed the port: what it sent before is still taken, as a board would (its
// writes are done), but no one is there for replies. Replies already on the line are lost with
// the port's buffers; one not due yet still goes out when it is, to whoever holds the port then.
void Server::host_left() {
    host_present_ = false;
    bool came_back = false; // a host has opened the port again since
    bool took_back = false; // and took back what was left unsent on the line
    for (;;) {
        std::uint8_t buf[4097];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            break;
        if (buf[0] == TIOCPKT_DATA) {
            append_input(buf + 1, static_cast<std::size_t>(n - 1));
        } else if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
            came_back = true; // its open's flush: what follows is the new host's
            took_back = (buf[0] & TIOCPKT_FLUSHWRITE) != 0;
            break;
        }
    }
    take_input(true); // the last host's bytes, with no one there for replies
    out_.clear();
    if (took_back)
        decoder_ = Decoder{}; // a command cut off there is not finished by the new host
    if (!came_back) {         // a host that opened without a flush: the line is up again
        struct pollfd p = {master_, POLLIN, 0};
        came_back = poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    }
    host_present_ = came_back;
}

void Server::append_input(const std::uint8_t *bytes, std::size_t size) {
    if (in_taken_ == in_.size()) {
        in_.clear();
        in_taken_ = 0;
        in_arrived_ = Clock::now();
    }
    in_.insert(in_.end(), bytes, bytes + size);
}

// Takes the host's bytes while replies are taken (and, with --line-rate, as each byte has come
// in whole); with all, every byte there is.
void Server::take_input(bool all) {
    auto now = Clock::now();
    while (in_taken_ < in_.size()) {
        if (!all && host_present_ && held() >= held_limit)
            break; // the host is not taking its replies: hold it back
        if (options_.line_rate) {
            auto done = std::max(in_arrived_, in_free_) + byte_time;
            if (!all && done > now + look_ahead)
                break;
            in_free_ = done;
        }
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
    int address = board_.arg;
    std::uint8_t saved = board_.eeprom[address];
    Board::Effect e = board_.apply(d.command);
    const char *note = "";
    if (e.eeprom_written && !options_.eeprom_path.empty()) {
        std::string err = eeprom_.save(static_cast<std::size_t>(address), board_.eeprom[address]);
        if (!err.empty()) {
            // A write that could not be saved does not take, as a cell that failed to program
            // keeps what it held: the board never answers a value the image does not have.
            board_.eeprom[address] = saved;
            note = " (not saved)";
            if (!eeprom_failed_)
                complain(err + " (further failures are not reported)");
            eeprom_failed_ = true;
        }
    }
    answer(d.command, e, note);
    if (e.view_changed)
        view_.show(board_);
    if (vcd_sink_) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(event_time() - start_);
        std::string changes = vcd_.update(board_, us.count());
        if (!changes.empty())
            vcd_sink_->put(std::move(changes));
    }
}

void Server::answer(const Command &command, const Board::Effect &effect, const char *note) {
    std::string text = describe(command, effect.arg) + note;
    const Reply &reply = effect.reply;
    if (reply.size) {
        int sent = reply.size;
        if (options_.short_reply && reply.size == 2)
            sent = 1;
        if (options_.silent)
            sent = 0;
        text += " -> " + std::to_string(reply.value);
        if (options_.silent)
            text += " (withheld)";
        else if (sent < reply.size)
            text += " (first byte only)";
        if (!host_present_)
            text += " (no host)";
        else if (sent) {
            auto bytes = reply.bytes();
            auto ready = event_time() + std::chrono::milliseconds(options_.reply_delay_ms);
            if (!options_.line_rate) {
                pending_.push_back(
                    Pending{ready, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + sent)});
            } else {
                // Each byte reaches the host whole one byte's time after the line is free.
                for (int i = 0; i < sent; ++i) {
                    out_free_ = std::max(ready, out_free_) + byte_time;
                    pending_.push_back(Pending{out_free_, {bytes[static_cast<std::size_t>(i)]}});
                }
            }
        }
    }
    trace(text, command.raw.data(), command.size);
}

void Server::trace(const std::string &text, const std::uint8_t *bytes, std::size_t size) {
    if (!trace_)
        return;
    char line[160];
    int n = 0;
    if (options_.timestamps)
        n = std::snprintf(line, sizeof line, "%.6f ",
                          std::chrono::duration<double>(event_time() - start_).count());
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%-40s %s\n", text.c_str(),
                  kq7util::hex(bytes, size).c_str());
    trace_->put(line);
    if (!trace_failed_ && trace_->error()) {
        trace_failed_ = true;
        std::string name = options_.trace_path == "-" ? "standard error" : options_.trace_path;
        complain(name + ": cannot write the trace: " + std::strerror(trace_->error()));
    }
}

void Server::flush_replies() {
    auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        auto &b = pending_.front().bytes;
        if (host_present_) // else it goes out on a line nobody listens to
            out_.insert(out_.end(), b.begin(), b.end());
        pending_.pop_front();
    }
    while (!out_.empty() && host_present_) {
        ssize_t n = write(master_, out_.data(), out_.size());
        if (n <= 0)
            break; // full (EAGAIN): poll says when there is room again
        out_.erase(out_.begin(), out_.begin() + n);
    }
}

Server::Clock::time_point Server::next_wakeup() const {
    Clock::time_point wake = Clock::time_point::max();
    if (!pending_.empty())
        wake = pending_.front().due - (options_.line_rate ? spin : Clock::duration::zero());
    // Bytes held back while the host's replies piled up are taken as soon as there is room
    // again: nothing else would wake the loop for them, as the host's next bytes are not read
    // before these are taken.
    if (in_taken_ < in_.size() && held() < held_limit)
        wake = std::min(wake, options_.line_rate
                                  ? std::max(in_arrived_, in_free_) + byte_time - look_ahead
                                  : Clock::now());
    if (!host_present_ && watch_ < 0)
        wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
    return wake;
}

} // namespace kq7sim
