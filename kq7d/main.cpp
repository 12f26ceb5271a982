// SPDX-License-Identifier: MIT
// kq7d: one owner for a kq7 board's port, serving it to many local programs at once.

#include "board_worker.h"
#include "log.h"
#include "options.h"
#include "program_version.h"
#include "socket_path.h"
#include "socket_server.h"
#include "watches.h"
#ifdef KQ7_HAVE_MQTT
#include "bridge.h"
#endif
#ifdef KQ7_HAVE_HTTP
#include "page.h"
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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
#ifndef KQ7_HAVE_MQTT
    if (!options.mqtt.url.empty())
        return usage_error("--mqtt: this kq7d was built without its MQTT bridge (libmosquitto)");
#endif
#ifndef KQ7_HAVE_HTTP
    if (!options.http.listen.empty())
        return usage_error("--http: this kq7d was built without its page (libmicrohttpd)");
#endif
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
#ifdef KQ7_HAVE_MQTT
    std::unique_ptr<kq7d::mqtt::Bridge> bridge;
    if (!options.mqtt.url.empty()) {
        try {
            bridge = std::make_unique<kq7d::mqtt::Bridge>(worker, &watches,
                                                          options.mqtt); // before start
        } catch (const std::runtime_error &e) {
            kq7d::log(e.what());
            remove_socket();
            return 1;
        }
    }
#endif
#ifdef KQ7_HAVE_HTTP
    std::unique_ptr<kq7d::http::Page> page;
    if (!options.http.listen.empty()) {
        try {
            page = std::make_unique<kq7d::http::Page>(worker, watches, options.http, options.port,
                                                      options.verbose); // before start
        } catch (const std::runtime_error &e) {
            kq7d::log(e.what());
            remove_socket();
            return 1;
        }
    }
#endif
#if defined(KQ7_HAVE_MQTT) && defined(KQ7_HAVE_HTTP)
    if (bridge && page)
        bridge->set_configuration_url(page->url());
#endif
    if (auto error = worker.start()) {
        kq7d::log(*error);
        remove_socket();
        return 1;
    }
    kq7d::log("serving " + options.port + " on " + socket_path);
#ifdef KQ7_HAVE_MQTT
    if (bridge) {
        kq7d::log("bridging " + options.port + " to " + options.mqtt.url + " as kq7/" +
                  options.mqtt.name + "/");
        bridge->start();
    }
#endif
#ifdef KQ7_HAVE_HTTP
    if (page) {
        page->start();
        kq7d::log("serving the page on " + page->url());
    }
#endif

    int sig = 0;
    while (sigwait(&handled, &sig) != 0) {
    }
#ifdef KQ7_HAVE_MQTT
    if (bridge)
        bridge->stop(); // before the worker, whose last answers it would otherwise publish
#endif
#ifdef KQ7_HAVE_HTTP
    if (page)
        page->stop(); // the requests still waiting for the board are answered first
#endif
    worker.stop(); // the request under way is finished, the port restored
    server.finish();
    remove_socket();
    kq7d::log(lost_for_good ? "stopped: the board is lost and --no-reopen is set" : "stopped");
    return lost_for_good ? 1 : 0;
}
