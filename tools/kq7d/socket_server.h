// kq7d's local side: programs on a Unix stream socket, one request per line, each answered by
// one line in the order asked. Limits keep one bad client from hurting the others: a line too
// long, one client too many, or a client that stops reading its answers is dropped alone.
#pragma once

#include "board_worker.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kq7d {

struct Limits {
    std::size_t max_line = 4096;                // a request's bytes, without its newline
    std::size_t max_clients = 64;               // connected at once
    std::size_t max_pending_output = 64 * 1024; // answers a client has not taken yet
    int max_in_flight = 8;                      // a client's requests queued; then it waits
};

class SocketServer {
  public:
    // Serves the listening socket listen_fd (which it closes at the end) through worker.
    SocketServer(int listen_fd, BoardWorker &worker, bool verbose, Limits limits = {});
    ~SocketServer();
    SocketServer(const SocketServer &) = delete;
    SocketServer &operator=(const SocketServer &) = delete;

    // Serves until stop_fd is readable; it is not read.
    void run(int stop_fd);
    // After the worker has stopped: hands out the answers it gave, and gives the clients a
    // moment to take them before closing them.
    void finish();

  private:
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
        int in_flight = 0;
        bool input_ended = false; // the client shut its side: close once it is answered
    };
    using Id = std::uint64_t;

    void accept_clients();
    void read_from(Id id, Client &client);
    void take_line(Id id, Client &client, std::string line);
    void take_answers();
    bool write_to(Client &client); // false when the client is gone
    void drop(Id id, const std::string &why, const char *last_words = nullptr);
    void close_finished();

    int listen_fd_;
    int wake_fd_; // an eventfd the worker thread pokes when answers are ready
    BoardWorker &worker_;
    bool verbose_;
    Limits limits_;
    Id next_id_ = 1;
    std::map<Id, Client> clients_;
    bool refusing_ = false; // logged "too many clients" for the present crowd

    std::mutex answers_mutex_;
    std::vector<std::pair<Id, std::string>> answers_; // from the worker thread
};

} // namespace kq7d
