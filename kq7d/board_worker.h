// SPDX-License-Identifier: MIT
// The board's one owner inside kq7d: a thread that runs requests on the board in the order they
// were submitted, each whole, so that no other request's command comes between a request's
// commands. It takes requests read already (kq7wire::Request), never their text. The local socket
// server and the MQTT bridge both reach the board only here.
#pragma once

#include "board_model.h"
#include "directions_check.h"
#include "held_port.h"
#include "name_watch.h"
#include "request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

struct kq7_operation;

namespace kq7d {

class BoardWorker {
  public:
    using Done = std::function<void(const std::string &answer)>; // on the worker thread, no '\n'

    struct Settings {
        std::string port;
        int timeout_ms = 2000;    // a query's reply wait
        bool reopen = true;       // after a hang-up, reopen the port when the same board is back
        bool verbose = false;     // log each request
        bool reset = false;       // resetall at start, so that every output is known
        int check_tris_ms = 1000; // read the directions this often, to find a reset; 0: never
    };

    // Descriptors served on the worker's own thread between requests (the local socket
    // server): a request read from them runs, and its answer goes out, with no hand-over
    // between threads, which would cost more than the daemon may add to a request.
    class Source {
      public:
        virtual ~Source() = default;
        virtual void add_descriptors(std::vector<pollfd> &fds) = 0;
        // The descriptors it added, with what poll found.
        virtual void handle(const pollfd *fds, std::size_t count) = 0;
    };

    explicit BoardWorker(Settings settings);
    ~BoardWorker(); // stop()
    BoardWorker(const BoardWorker &) = delete;
    BoardWorker &operator=(const BoardWorker &) = delete;

    // Serves source on the worker's thread too. Before start().
    void attach(Source &source);
    // Opens the board (exclusively), reads what its state is (after a resetall with
    // Settings::reset) and starts the thread; or says what went wrong.
    std::optional<std::string> start();
    // Queues request's steps (its watch, if any, is not the worker's: see Watches); done gets
    // its one answer (see wire/daemon_protocol.h): "ok" (what was written has left the host),
    // the queries' replies separated by spaces, or "error NAME: MESSAGE". Never blocks on the
    // board. Once stopping, done is called at once, from inside submit.
    void submit(kq7wire::Request request, Done done);
    // Queues action, which runs on the worker thread in its turn among the request lines (so
    // that what it answers comes after the answers to the lines before it); done gets what it
    // returns. Stopping: done gets the same error as a line would.
    void submit_action(std::function<std::string()> action, Done done);
    // Called on the worker thread at each transition: false when the line is lost, true when the
    // port has been reopened. Register before start().
    void on_state(std::function<void(bool board_up)> listener);
    bool board_up() const;
    // How many requests and actions have run: on the worker's thread (a Source telling whether
    // the board was busy since it last looked).
    std::uint64_t runs() const { return runs_; }
    // What the board's outputs are, as every request run here has left them (board_model.h
    // says from which thread it tells its listeners).
    BoardModel &model() { return model_; }
    // Finishes the request under way, answers those still queued with an error (on the worker
    // thread), restores and closes the port. Idempotent.
    void stop();

  private:
    struct Job {
        kq7wire::Request request;
        Done done;
        std::function<std::string()> action; // instead of the request's steps, when set
    };
    void enqueue(Job job);

    void run();
    void wait_for_work(bool work_queued);
    std::string answer(const kq7wire::Request &request);
    // within_ms: how long the failed wait was bounded to (0: kq7d's --timeout).
    std::string failed(const kq7_operation &op, int error, int within_ms = 0);
    std::string failure(const kq7_operation &op, int error, int within_ms = 0) const;
    void note_held_back();
    void check_port();
    void watch_name();
    void lose(const std::string &reason);
    void try_reopen();
    void announce(bool up);
    void learn_state();
    int call(const kq7_operation &op, const int *operands);
    void check_directions();

    Settings settings_;
    std::unique_ptr<HeldPort> port_; // the worker thread's alone once started
    PortIdentity held_;              // the board last held: what a reopen must find again
    std::string passed_over_;        // the other device last logged as not opened, not to repeat
    // Where the port's name leads is looked at when its folders stir, after a failure, and at
    // least once a second before a request, not before every request (a stat each).
    NameWatch name_watch_;
    bool name_suspect_ = true;
    std::chrono::steady_clock::time_point name_checked_{};
    std::vector<Source *> sources_;
    BoardModel model_;
    int wake_fd_; // an eventfd: a request submitted from another thread, or stop()
    mutable std::mutex mutex_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    bool up_ = false;
    std::string down_reason_;
    std::uint64_t runs_ = 0;      // the worker thread's
    bool held_back_told_ = false; // logged that flow control holds the output back
    DirectionsCheck directions_;
    const kq7_operation *gettris_;
    bool relearn_ = false; // a read contradicted the model: what can be read is read again
    std::vector<std::function<void(bool)>> listeners_;
    std::thread thread_;
    // The worker thread's id, under mutex_: set by the thread itself, as thread_ is still being
    // assigned when the thread starts.
    std::thread::id worker_id_;
};

} // namespace kq7d
