#include "server.h"

#include "eeprom_file.h"
#include "hex.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kq7sim {

namespace {

void complain(const std::string &message) { std::fprintf(stderr, "kq7sim: %s\n", message.c_str()); }

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status); // as a shell reports a command killed by a signal
}

} // namespace

Server::Server(Options options) : options_(std::move(options)), view_(stdout) {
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
    if (trace_ && trace_ != stderr)
        std::fclose(trace_);
    for (int fd : {master_, slave_, signals_})
        if (fd >= 0)
            close(fd);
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
    if (openpty(&master_, &slave_, name, &tio, nullptr) != 0) {
        complain(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        return false;
    }
    slave_path_ = name;
    for (int fd : {master_, slave_})
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Replies must never block the loop: a host that stops reading leaves them queued here.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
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
    std::vector<std::string> words = options_.command;
    words.push_back(slave_path_);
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
        execvp(argv[0], argv.data());
        complain(words[0] + ": " + std::strerror(errno));
        _exit(127);
    }
    return true;
}

int Server::run() {
    if (!options_.trace_path.empty()) {
        trace_ = options_.trace_path == "-" ? stderr : std::fopen(options_.trace_path.c_str(), "w");
        if (!trace_) {
            complain(options_.trace_path + ": " + std::strerror(errno));
            return 1;
        }
        setvbuf(trace_, nullptr, _IOLBF, 0); // whole lines, even when killed
    }
    if (!options_.eeprom_path.empty()) {
        std::string e = load_eeprom(options_.eeprom_path, board_.eeprom);
        if (!e.empty()) {
            complain(e);
            return 1;
        }
    }

    sigset_t handled, previous;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled, &previous);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN); // a trace or output pipe that closes must not kill the board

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
        flush_replies();
        struct pollfd fds[2] = {{signals_, POLLIN, 0},
                                {master_, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0}};
        int r = poll(fds, 2, poll_timeout());
        if (r < 0 && errno != EINTR) {
            complain(std::string("poll: ") + std::strerror(errno));
            status = 1;
            break;
        }
        if (r <= 0)
            continue;
        if ((fds[0].revents & POLLIN) && handle_signals(status))
            break;
        if (fds[1].revents & POLLIN)
            take_input();
    }
    // What the host sent just before the end is still decoded, so the trace and the EEPROM
    // file have it all.
    take_input();
    view_.finish();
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
            kill(child_, sig); // the command decides how to end; we end when it has
        } else {
            status = 0;
            return true;
        }
        // signalfd is blocking: read only what one poll announced.
        struct pollfd p = {signals_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
    }
    return false;
}

void Server::take_input() {
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            take(buf[i]);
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
    Board::Effect e = board_.apply(d.command);
    if (e.eeprom_written && !options_.eeprom_path.empty()) {
        std::string err = save_eeprom(options_.eeprom_path, board_.eeprom);
        if (!err.empty())
            complain(err);
    }
    answer(d.command, e);
    if (e.view_changed)
        view_.show(board_);
}

void Server::answer(const Command &command, const Board::Effect &effect) {
    std::string text = describe(command, effect.arg);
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
        if (sent) {
            auto bytes = reply.bytes();
            Pending p{Clock::now() + std::chrono::milliseconds(options_.reply_delay_ms),
                      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + sent)};
            pending_.push_back(std::move(p));
        }
    }
    trace(text, command.raw.data(), command.size);
}

void Server::trace(const std::string &text, const std::uint8_t *bytes, std::size_t size) {
    if (!trace_)
        return;
    if (options_.timestamps)
        std::fprintf(trace_, "%.6f ", std::chrono::duration<double>(Clock::now() - start_).count());
    std::fprintf(trace_, "%-40s %s\n", text.c_str(), kq7util::hex(bytes, size).c_str());
}

void Server::flush_replies() {
    auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
        auto &b = pending_.front().bytes;
        out_.insert(out_.end(), b.begin(), b.end());
        pending_.pop_front();
    }
    while (!out_.empty()) {
        ssize_t n = write(master_, out_.data(), out_.size());
        if (n <= 0)
            break; // full (EAGAIN): poll says when there is room again
        out_.erase(out_.begin(), out_.begin() + n);
    }
}

int Server::poll_timeout() const {
    if (pending_.empty())
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count() + 1));
}

} // namespace kq7sim
