// SPDX-License-Identifier: MIT
#include "pty_port.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kq7sim {

PtyPort::~PtyPort() {
    char target[PATH_MAX];
    ssize_t n = link_.empty() ? -1 : readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && path_ == std::string(target, static_cast<std::size_t>(n)))
        unlink(link_.c_str());
    for (int fd : {master_, watch_})
        if (fd >= 0)
            close(fd);
}

std::optional<std::string> PtyPort::open() {
    // Raw from the start, as a board's line would be: no echo of the host's bytes, no line
    // editing, nothing translated. Hosts set their own settings on top.
    struct termios tio = {};
    cfmakeraw(&tio);
    tio.c_cflag |= CREAD | HUPCL; // as a new terminal starts
    cfsetispeed(&tio, B57600);
    cfsetospeed(&tio, B57600);
    char name[PATH_MAX];
    int slave = -1;
    if (openpty(&master_, &slave, name, &tio, nullptr) != 0)
        return std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    path_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Replies must never block the loop: a host that stops reading leaves them queued here.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Packet mode: the master hears of a host's flush. Only a flush of what the host had not
    // sent yet matters here; a flush of its input drops what has reached it, and replies still
    // on their way come all the same, as a board's do.
    int on = 1;
    ioctl(master_, TIOCPKT, &on);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, name, IN_OPEN) < 0) {
        close(watch_);
        watch_ = -1;
    }
    close(slave);
    return std::nullopt;
}

std::optional<std::string> PtyPort::link(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(path.c_str());
    if (symlink(path_.c_str(), path.c_str()) != 0)
        return path + ": " + std::strerror(errno);
    link_ = path;
    return std::nullopt;
}

void PtyPort::look_for_host() {
    if (!must_look_for_host())
        return;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP))
        host_present_ = true;
}

void PtyPort::poll_entries(pollfd &line, pollfd &watch, bool input, bool output) {
    look_for_host();
    // Without wanting the host's bytes, POLLPRI still tells of a flush.
    line = {host_present_ ? master_ : -1,
            static_cast<short>(POLLPRI | (input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0};
    watch = {host_present_ ? -1 : watch_, POLLIN, 0};
}

void PtyPort::serve(const pollfd &line, const pollfd &watch, Listener &listener) {
    if (watch.revents & POLLIN) {
        char events[4096];
        while (read(watch_, events, sizeof events) > 0) {
        }
        host_present_ = true;
    }
    if (line.revents & POLLHUP)
        host_left(listener);
    else if (line.revents & (POLLIN | POLLPRI | POLLERR))
        read_host(false, listener);
}

void PtyPort::read_rest(Listener &listener) { read_host(true, listener); }

// Reads what the host sent: one read, or with to_the_end every byte there is.
void PtyPort::read_host(bool to_the_end, Listener &listener) {
    std::uint8_t buf[4097]; // a packet: one status byte, then up to 4096 bytes
    do {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || errno == EIO)
                host_left(listener);
            return;
        }
        if (buf[0] != TIOCPKT_DATA) {
            if (buf[0] & TIOCPKT_FLUSHWRITE)
                listener.took_back();
            continue;
        }
        listener.received(buf + 1, static_cast<std::size_t>(n - 1));
    } while (to_the_end);
}

// What the last host sent before it closed the port is still handed on, as a board would take
// it (its writes are done), but no one is there for replies.
void PtyPort::host_left(Listener &listener) {
    host_present_ = false;
    bool came_back = false; // a host has opened the port again since
    bool took_back = false; // and took back what was left unsent on the line
    for (;;) {
        std::uint8_t buf[4097];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            break;
        if (buf[0] == TIOCPKT_DATA) {
            listener.received(buf + 1, static_cast<std::size_t>(n - 1));
        } else if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
            came_back = true; // its open's flush: what follows is the new host's
            took_back = (buf[0] & TIOCPKT_FLUSHWRITE) != 0;
            break;
        }
    }
    listener.left();
    if (took_back)
        listener.took_back(); // a command cut off there is not finished by the new host
    if (!came_back) {         // a host that opened without a flush: the line is up again
        struct pollfd p = {master_, POLLIN, 0};
        came_back = poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    }
    host_present_ = came_back;
}

std::size_t PtyPort::send(const std::uint8_t *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size && host_present_) {
        ssize_t n = write(master_, bytes + done, size - done);
        if (n <= 0)
            break; // full (EAGAIN): poll says when there is room again
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace kq7sim
