// SPDX-License-Identifier: MIT
// The page's HTTP server (libmicrohttpd, on a thread of its own): the page's files, the state
// as JSON, the live feed of events, and request lines for the board worker, each checked first:
//
//   GET  /, /page.js, /page.css, /icon.svg   the page (built in)
//   GET  /api/state                         the state, as the feed's "state" event has it
//   GET  /api/events                        the live feed (text/event-stream, event_feed.h)
//   POST /api/request                       a request line as the body (text), answered with
//                                           {"request":LINE,"answer":ANSWER,"ok":BOOL}
//   GET  /metrics                           Prometheus's text format (metrics.h)
//
// A request that is refused gets a 4xx (or a 503 when the server is full) and sends nothing
// to the board: a wrong method or path, a password missing or wrong (later and later when an
// address gives wrong ones again and again, then 429 for a while), a POST whose Origin is not
// the server's own, a Host that is not loopback when the server is loopback's without a
// password, a body too large, a request line the command language refuses. Over TLS, only TLS
// 1.2 and 1.3 with forward-secret key exchanges are taken.
#pragma once

#include "settings.h"

#include <memory>
#include <string>

namespace kq7d {

class BoardWorker;

namespace http {

class StateSource;

struct Limits {
    unsigned max_connections = 128; // at once: the event streams and the requests beside them
    std::size_t max_event_clients = 64;
    std::size_t max_body = 4096;  // a request line, as the socket's
    std::size_t max_waiting = 64; // requests waiting for the board
    unsigned idle_timeout_s = 30; // a connection that sends nothing this long is closed
    unsigned heartbeat_s = 15;    // an event stream hears at least this often
    // One client address's connections at once, so that one client cannot take them all.
    unsigned max_per_address = 32;
    // A connection must have sent a whole request (headers and body) this long after it was
    // made, or after its last request was answered; else it is closed, however slowly it sends.
    unsigned request_timeout_s = 10;
};

class Server {
  public:
    // Reads the password, certificate and key files and starts listening: throws
    // std::runtime_error with the reason when it cannot. Requests may come at once; they wait
    // in the worker's queue until it starts.
    Server(BoardWorker &worker, StateSource &source, const Settings &settings,
           const std::string &port, bool verbose, Limits limits = {});
    ~Server(); // stop()
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // The address it serves, as a browser would be given it: http://127.0.0.1:8080/.
    std::string url() const;
    // Starts the state source telling the pages.
    void start();
    // Stops the state source, answers the requests still waiting for the board, ends the event
    // streams and closes every connection. Idempotent.
    void stop();

  private:
    struct Core; // shared with the answers still queued on the worker
    std::shared_ptr<Core> core_;
};

} // namespace http
} // namespace kq7d
