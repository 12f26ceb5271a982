// SPDX-License-Identifier: MIT
#include "control_client.h"

#include "io.h"
#include "messages.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kq7sim {

namespace {

// A simulator answers at once; this long without an answer means it is stopped or gone.
constexpr int answer_wait_ms = 10000;

// Sets connected to a connection to the control socket at path, or says why there is none.
std::optional<std::string> connect_to(const std::string &path, int &connected) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return path + ": the path is too long for a socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        std::string error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return error;
    }
    connected = fd;
    return std::nullopt;
}

// The next line from fd, without its newline; false when none came.
bool read_answer(int fd, std::string &pending, std::string &line) {
    for (;;) {
        std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, answer_wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r != 1)
            return false;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace

int send_requests(const std::string &path) {
    signal(SIGPIPE, SIG_IGN); // a simulator gone is a write error, reported
    int fd = -1;
    if (auto error = connect_to(path, fd)) {
        complain(*error);
        return 1;
    }
    int status = 0;
    std::string pending, answer;
    for (std::string line; std::getline(std::cin, line);) {
        line += '\n';
        if (!kq7util::write_all(fd, line.data(), line.size())) {
            complain(path + ": " + std::strerror(errno));
            status = 1;
            break;
        }
        if (!read_answer(fd, pending, answer)) {
            complain(path + ": no answer to '" + line.substr(0, line.size() - 1) + "'");
            status = 1;
            break;
        }
        std::cout << answer << std::endl;
        if (answer != "ok")
            status = 1;
    }
    close(fd);
    return status;
}

} // namespace kq7sim
