// SPDX-License-Identifier: MIT
// What kq7d costs: the same a2d query on the same simulated board, through the library on the
// board's port and through the daemon's socket; the floor any daemon pays, the same request to
// a process that answers it at once over a Unix socket; and eight clients of the daemon at once
// against one program on the port, which is what sharing a board through the daemon must not lose.
//
// The daemon and the library cannot hold the port at once (each takes it exclusively), so each
// benchmark opens what it measures on the one kq7sim of the run and closes it at the end.

#include "daemon.h"
#include "kq7.h"
#include "process.h"
#include "test_paths.h"

#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int reply = 777; // the simulated board's A/D reading on channel 0

// The run's one simulated board.
const std::string &board_port() {
    static std::unique_ptr<Process> sim;
    static std::string port;
    if (!sim) {
        sim = std::make_unique<Process>(
            std::vector<std::string>{KQ7SIM_PATH, "--a2d", "0=" + std::to_string(reply)});
        port = sim->read_line(std::chrono::seconds(20)).value_or("");
    }
    return port;
}

// a2d queries, one an iteration, each answer checked; the board closed at the end.
void run_queries(benchmark::State &state, kq7_board *board) {
    for (auto _ : state)
        if (kq7_a2d(board, 0) != reply) {
            state.SkipWithError("wrong reply");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    kq7_close(board);
}

void BM_LibraryQuery(benchmark::State &state) {
    kq7_options options{};
    options.timeout_ms = 2000;
    kq7_board *board = kq7_open(board_port().c_str(), &options);
    if (!board) {
        state.SkipWithError("cannot open the simulated board");
        return;
    }
    run_queries(state, board);
}

// The same query as a program through the daemon makes it: the library on the daemon's socket.
void BM_DaemonQuery(benchmark::State &state) {
    DaemonProcess daemon(board_port());
    kq7_options options{};
    options.timeout_ms = 2000;
    kq7_board *board = daemon.ready() ? kq7_open(daemon.socket_path().c_str(), &options) : nullptr;
    if (!board) {
        state.SkipWithError("cannot reach the daemon");
        return;
    }
    run_queries(state, board);
}

// The floor: a child process that answers each line at once with the board's reading, reached
// through the library as a daemon is, so that only the two processes' wake-ups and the socket
// are timed.
void BM_SocketFloor(benchmark::State &state) {
    char dir[] = "/tmp/kq7-floor-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = std::string(dir) + "/floor.sock";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
        listen(listener, 1)) {
        state.SkipWithError("cannot listen");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        int fd = accept(listener, nullptr, nullptr);
        const std::string answer = std::to_string(reply) + "\n";
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\n' && write(fd, answer.data(), answer.size()) < 0)
                    _exit(1);
        _exit(0);
    }
    close(listener);
    kq7_options options{};
    options.timeout_ms = 2000;
    kq7_board *board = child > 0 ? kq7_open(path.c_str(), &options) : nullptr;
    if (board)
        run_queries(state, board);
    else
        state.SkipWithError("cannot reach the answering process");
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    unlink(path.c_str());
    rmdir(dir);
}

// Eight programs at once, each with its own connection, each asking in turn: one iteration is
// a batch of queries from each of them.
void BM_DaemonEightClients(benchmark::State &state) {
    constexpr int clients = 8, per_client = 250;
    DaemonProcess daemon(board_port());
    std::vector<kq7_board *> boards;
    kq7_options options{};
    options.timeout_ms = 2000;
    for (int i = 0; daemon.ready() && i < clients; ++i)
        if (kq7_board *b = kq7_open(daemon.socket_path().c_str(), &options))
            boards.push_back(b);
    if (boards.size() != clients) {
        state.SkipWithError("cannot reach the daemon");
        return;
    }
    std::atomic<bool> wrong{false};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (kq7_board *b : boards)
            threads.emplace_back([b, &wrong] {
                for (int i = 0; i < per_client; ++i)
                    if (kq7_a2d(b, 0) != reply)
                        wrong = true;
            });
        for (auto &t : threads)
            t.join();
    }
    if (wrong)
        state.SkipWithError("wrong reply");
    state.SetItemsProcessed(state.iterations() * clients * per_client);
    for (kq7_board *b : boards)
        kq7_close(b);
}

BENCHMARK(BM_LibraryQuery)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DaemonQuery)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SocketFloor)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DaemonEightClients)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
