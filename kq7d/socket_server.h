// SPDX-License-Identifier: MIT
// kq7d's local side: programs on a Unix stream socket, one request per line, each answered by
// one line in the order asked. Limits keep one bad client from hurting the others: a line too
// long, one client too many, or a client that stops reading its answers is dropped alone; a
// client's lines wait in its own buffer, not the board's queue, once it has its share queued,
// however many came in one write.
//
// It is served on the board worker's thread (a BoardWorker::Source), so a request goes from its
// socket to the board and its answer back without passing between threads.
//
// Besides kq7ctl's command language a client may ask "watch READING PERIOD" (READING as --poll
// names it: pins, pin/N, a2d/C, counter; PERIOD such as 50ms, 1s) and "unwatch [READING]"
// (all its watches when none is named), each answered "ok" or "error: ..." in its turn. From
// the watch's answer on, the client gets an event line ("event pins 0x0f", "event a2d/3 517")
// with the reading's value, then one at each change; event lines come between answers, and no
// answer begins with "event".
#pragma once

#include "board_worker.h"
#include "session.h"
#include "watches.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kq7d {

struct Limits {
    std::size_t max_line = 4096;                // a request's bytes, without its newline
    std::size_t max_clients = 64;               // connected at once
    std::size_t max_pending_output = 64 * 1024; // answers a client has not taken yet
    int max_in_flight = 8;                      // a client's requests queued; the rest wait
};

class SocketServer : public BoardWorker::Source {
  public:
    // Serves the listening socket listen_fd (which it closes at the end) through worker, to
    // which it attaches itself.
    SocketServer(int listen_fd, BoardWorker &worker, Watches &watches, bool verbose,
                 Limits limits = {});
    ~SocketServer() override;
    SocketServer(const SocketServer &) = delete;
    SocketServer &operator=(const SocketServer &) = delete;

    void add_descriptors(std::vector<pollfd> &fds) override;
    void handle(const pollfd *fds, std::size_t count) override;
    // Once the worker has stopped: gives the clients a moment to take their last answers, then
    // closes them.
    void finish();

  private:
    struct Client {
        int fd = -1;
        std::string in; // what it sent that has not been queued yet
        // The earliest in's bytes can have come: their deadlines count from then.
        kq7wire::Clock::time_point in_since;
        std::string out;
        std::unique_ptr<Session> session; // its requests' order, its watches, its owed answers
        bool input_ended = false;         // the client shut its side: close once it is answered
        bool taking = false; // in take_lines, which an answer given at once must not re-enter
        // Dropped: its descriptor closed, its entry kept until no function holds it any more
        // (an answer can come from inside submit, under read_from), then erased by reap.
        bool gone = false;
    };
    using Id = std::uint64_t;

    void accept_clients();
    void read_from(Id id, Client &client);
    void take_lines(Id id, Client &client);
    bool check_length(Id id, Client &client);
    void take_answer(Id id, const std::string &answer);
    void take_event(Id id, const std::string &line);
    bool write_to(Client &client); // false when the client is gone
    void drop(Id id, const std::string &why, const std::string &last_words = "");
    void close_finished();
    void close_if_finished(Id id, Client &client);
    void reap();

    int listen_fd_;
    BoardWorker &worker_;
    Watches &watches_;
    bool verbose_;
    Limits limits_;
    Id next_id_ = 1;
    std::map<Id, Client> clients_;
    std::size_t gone_ = 0;   // of clients_, dropped but not reaped yet
    std::vector<Id> polled_; // the clients in the order add_descriptors gave their descriptors
    bool refusing_ = false;  // logged "refusing clients" for the present crowd
    // When the clients were last read, and the worker's runs then: bytes read once the board
    // has been busy since may have come at any time after it (see read_from).
    kq7wire::Clock::time_point looked_;
    std::uint64_t runs_at_look_ = 0;
    kq7wire::Clock::time_point poll_began_; // the worker's poll for the look under way
};

} // namespace kq7d
