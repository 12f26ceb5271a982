// SPDX-License-Identifier: MIT
// kq7d: one owner for a kq7 board's port, serving it to many local programs at once.

#include "board_worker.h"
#include "front_end.h"
#include "http/page_front_end.h"
#include "log.h"
#include "mqtt/bridge_front_end.h"
#include "options.h"
#include "program_version.h"
#include "socket_path.h"
#include "socket_server.h"
#include "watches.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kq7d: %s\nTry 'kq7d --help'.\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    kq7d::Options options;
    if (auto error = kq7d::parse_options(argc, argv, options))
        return usage_error(*error);
    if (options.help) {
        std::fputs(kq7d::usage, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (options.version)
        return kq7util::print_version("kq7d");
    // kq7d's ways in besides its socket, in the order they are stopped: the bridge before the
    // page.
    const kq7d::FrontEndFactory front_ends[] = {kq7d::mqtt::front_end(options.mqtt),
                                                kq7d::http::front_end(options.http)};
    for (const kq7d::FrontEndFactory &front_end : front_ends)
        if (auto refusal = front_end.refuse())
            return usage_error(*refusal);
    bool root = geteuid() == 0;
    std::string socket_path = options.socket_path;
    if (socket_path.empty()) {
        socket_path = kq7d::default_socket_path(options.port, root, std::getenv("XDG_RUNTIME_DIR"));
        if (socket_path.empty())
            return usage_error("XDG_RUNTIME_DIR is not set: give the socket's path with --socket");
        if (root)
            mkdir("/run/kq7", 0755); // systemd's RuntimeDirectory makes it; by hand it may not be
    }
    struct stat port_status;
    if (stat(options.port.c_str(), &port_status) != 0) {
        kq7d::log(options.port + ": " + std::strerror(errno));
        return 1;
    }
    if (S_ISSOCK(port_status.st_mode)) // the library would reach that daemon's board instead
        return usage_error(options.port + " is a kq7d socket, not a board's port");

    // Signals are waited for by this thread, while the worker's serves; blocked before that
    // thread starts, so that it is never interrupted by them.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string warning;
    kq7d::SocketFile socket_file;
    int listen_fd = -1;
    if (auto error =
            kq7d::listen_at(socket_path, port_status.st_gid, listen_fd, warning, socket_file)) {
        kq7d::log(*error);
        return 1;
    }
    if (!warning.empty())
        kq7d::log(warning);
    auto remove_socket = [&] { socket_file.remove(); };

    kq7d::BoardWorker worker({options.port, options.timeout_ms, options.reopen, options.verbose,
                              options.reset, options.check_tris_ms});
    kq7d::Watches watches(worker);
    kq7d::SocketServer server(listen_fd, worker, watches, options.verbose);
    std::atomic<bool> lost_for_good{false};
    if (!options.reopen)
        worker.on_state([&](bool up) {
            if (!up) {
                lost_for_good = true;
                kill(getpid(), SIGTERM); // to this thread's wait below
            }
        });
    // Made before the worker starts: they listen to its state.
    std::vector<std::unique_ptr<kq7d::FrontEndService>> running;
    for (const kq7d::FrontEndFactory &front_end : front_ends) {
        std::unique_ptr<kq7d::FrontEndService> made;
        if (auto error = front_end.make({worker, watches, options.port, options.verbose}, made)) {
            kq7d::log(*error);
            remove_socket();
            return 1;
        }
        if (made)
            running.push_back(std::move(made));
    }
    for (auto &front_end : running)
        for (auto &other : running)
            if (other != front_end && !other->url().empty())
                front_end->set_configuration_url(other->url());
    if (auto error = worker.start()) {
        kq7d::log(*error);
        remove_socket();
        return 1;
    }
    kq7d::log("serving " + options.port + " on " + socket_path);
    for (auto &front_end : running)
        front_end->start();

    int sig = 0;
    while (sigwait(&handled, &sig) != 0) {
    }
    // Before the worker, whose last answers they would otherwise publish; the requests still
    // waiting for the board are answered first.
    for (auto &front_end : running)
        front_end->stop();
    worker.stop(); // the request under way is finished, the port restored
    server.finish();
    remove_socket();
    kq7d::log(lost_for_good ? "stopped: the board is lost and --no-reopen is set" : "stopped");
    return lost_for_good ? 1 : 0;
}
