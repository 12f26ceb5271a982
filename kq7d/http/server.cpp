// SPDX-License-Identifier: MIT
#include "server.h"

#include "access.h"
#include "assets.h"
#include "board_worker.h"
#include "daemon_protocol.h"
#include "event_feed.h"
#include "guesses.h"
#include "json.h"
#include "log.h"
#include "metrics.h"
#include "request_line.h"
#include "request_metrics.h"
#include "session.h"
#include "state_source.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace kq7d::http {

namespace {

const char realm[] = "kq7";
// Nothing of another site runs on the page or frames it (so no click on it can be borrowed).
// TLS 1.2 or 1.3, and key exchanges with forward secrecy alone: no RSA key exchange, whose
// recorded sessions the server's key would open later (GnuTLS's defaults take TLS 1.0 and 1.1
// and RSA). TLS 1.3's exchanges are all forward-secret.
const char tls_priorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";
const char content_policy[] = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                              "base-uri 'none'; form-action 'none'";

// A request line with the board worker, and the connection suspended until its answer.
struct Pending {
    std::mutex mutex;
    MHD_Connection *connection = nullptr;
    std::string line;
    bool changes = false; // a command of it sets something: its answer is told to every page
    bool waiting = false; // the connection is suspended, to be resumed by whoever clears this
    std::optional<std::string> answer;
    bool stopped = false; // answered by stop(), not by the board
};

enum class Route { page, state, events, request, metrics, wrong_password };

// One request on a connection, from its headers to its end.
struct Context {
    Route route = Route::page;
    const Asset *asset = nullptr;
    std::string body;
    std::shared_ptr<Pending> pending;
    // Route::wrong_password: when its refusal is sent (slowed), and whether the connection is
    // suspended until then.
    std::chrono::steady_clock::time_point refuse_at;
    bool held = false;
};

// The client's address, as guesses are counted: an IPv6 address by its /64, which one client
// has whole.
std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr *a = info->client_addr;
    if (a->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
    } else if (a->sa_family == AF_INET6) {
        in6_addr prefix = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        std::fill(prefix.s6_addr + 8, prefix.s6_addr + 16, 0);
        inet_ntop(AF_INET6, &prefix, text, sizeof text);
    }
    return text;
}

std::optional<std::string> header(MHD_Connection *c, const char *name) {
    const char *value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void add_common_headers(MHD_Response *r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Security-Policy", content_policy);
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

// A response holding a copy of body, with the headers every answer carries: nullptr when
// libmicrohttpd has no memory for it.
MHD_Response *new_response(const std::string &body, const char *type) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r) {
        add_common_headers(r);
        MHD_add_response_header(r, "Content-Type", type);
    }
    return r;
}

std::string error_json(const std::string &why) { return "{\"error\":" + json_string(why) + "}\n"; }

// Queues the response, which is then libmicrohttpd's alone.
MHD_Result queue_response(MHD_Connection *c, unsigned status, MHD_Response *r) {
    MHD_Result result = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return result;
}

MHD_Result respond(MHD_Connection *c, unsigned status, const std::string &body, const char *type,
                   const char *allow = nullptr) {
    MHD_Response *r = new_response(body, type);
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (allow)
        MHD_add_response_header(r, "Allow", allow);
    return queue_response(c, status, r);
}

MHD_Result respond_json(MHD_Connection *c, unsigned status, const std::string &json) {
    return respond(c, status, json + "\n", "application/json");
}

MHD_Result refuse(MHD_Connection *c, unsigned status, const std::string &why,
                  const char *allow = nullptr) {
    return respond(c, status, error_json(why), "application/json", allow);
}

} // namespace

struct Server::Core : std::enable_shared_from_this<Core> {
    Core(BoardWorker &w, StateSource &s, const Settings &settings, const std::string &port, bool v,
         Limits l)
        : worker(w), session(w, nullptr), source(s), limits(l), verbose(v),
          feed(port, s.readings(), {l.max_event_clients, 64 * 1024}) {
        if (auto error = parse_listen_address(settings.listen, address))
            throw std::runtime_error("--http: " + *error);
        if (!settings.password_file.empty())
            if (auto error =
                    read_first_line("--http-password-file", settings.password_file, password))
                throw std::runtime_error(*error);
        tls = !settings.cert_file.empty();
        if (tls) {
            if (!MHD_is_feature_supported(MHD_FEATURE_TLS))
                throw std::runtime_error("--http-cert: this kq7d's libmicrohttpd has no TLS; "
                                         "serve https:// through a reverse proxy instead");
            if (auto error = read_file("--http-cert", settings.cert_file, cert))
                throw std::runtime_error(*error);
            if (auto error = read_file("--http-key", settings.key_file, key))
                throw std::runtime_error(*error);
        }
        if (!address.loopback && password.empty()) // check() refuses it; never served so
            throw std::runtime_error("--http: " + settings.listen + " needs a password");
        guard_host = password.empty();
    }

    BoardWorker &worker;
    Session session; // the page's requests: the board's commands alone, no watches
    StateSource &source;
    const Limits limits;
    const bool verbose;
    EventFeed feed;
    ListenAddress address;
    std::string password; // "" for none (loopback only)
    bool guard_host = false;
    bool tls = false;
    std::string cert, key;
    MHD_Daemon *daemon = nullptr;
    // MHD's log goes to kq7d's only until then, or with --verbose. Read by MHD's thread, which
    // logs at any time (a client over its address's share, say).
    std::atomic<bool> listening{false};

    std::mutex mutex;
    bool stopping = false;
    std::set<std::shared_ptr<Pending>> waiting;
    std::size_t answering = 0; // requests given to the worker whose connection has not ended
    std::condition_variable settled;
    std::condition_variable tick;
    std::thread ticker;
    Guesses guesses;
    // Connections suspended until their slowed refusal is due (under mutex).
    std::map<MHD_Connection *, std::chrono::steady_clock::time_point> held;

    // Each open connection's socket and the time by which it must have sent its request whole
    // (max() while a request is being answered), so that a client that sends a line now and
    // then cannot keep a connection for ever: the ticker shuts down the socket of one that is
    // late, and MHD then closes it. Under connections_mutex, which MHD's notice of a closed
    // connection takes too, before it closes the socket.
    struct Open {
        int fd;
        std::chrono::steady_clock::time_point due;
    };
    std::mutex connections_mutex;
    std::map<MHD_Connection *, Open> open;

    void start_daemon() {
        unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         MHD_USE_ERROR_LOG | (address.ipv6 ? MHD_USE_IPv6 : 0) |
                         (tls ? MHD_USE_TLS : 0);
        MHD_OptionItem tls_options[] = {
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(key.c_str())},
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(cert.c_str())},
            {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(tls_priorities)},
            {MHD_OPTION_END, 0, nullptr}};
        // The logger first, so that MHD's messages about the other options reach it too.
        daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Core::handle, this, MHD_OPTION_EXTERNAL_LOGGER,
            &Core::mhd_log, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr *>(&address.address), MHD_OPTION_CONNECTION_LIMIT,
            limits.max_connections, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_s,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
            MHD_OPTION_NOTIFY_COMPLETED, &Core::completed, this, MHD_OPTION_NOTIFY_CONNECTION,
            &Core::connection_event, this, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            limits.max_per_address, MHD_OPTION_ARRAY, tls ? tls_options : tls_options + 3,
            MHD_OPTION_END);
        if (!daemon)
            throw std::runtime_error("--http: cannot serve on " + address.text);
        listening = true;
    }

    std::string url() const {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
        std::string host = address.text.substr(0, address.text.rfind(':'));
        return std::string(tls ? "https://" : "http://") + host + ":" +
               std::to_string(info ? info->port : 0) + "/";
    }

    static void mhd_log(void *cls, const char *format, va_list arguments) {
        auto *core = static_cast<Core *>(cls);
        if (core->listening && !core->verbose)
            return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        log("http: " + line);
    }

    MHD_Result refused(MHD_Connection *c, const char *method, const char *url, unsigned status,
                       const std::string &why, const char *allow = nullptr) {
        if (verbose)
            log(std::string("http: ") + method + " " + url + ": " + std::to_string(status) + " " +
                why);
        return refuse(c, status, why, allow);
    }

    MHD_Result wrong_password(MHD_Connection *c, const char *method, const char *url) {
        if (verbose)
            log(std::string("http: ") + method + " " + url + ": 401 no good password");
        MHD_Response *r = new_response(error_json("a password is needed"), "application/json");
        if (!r)
            return MHD_NO;
        MHD_Result result = MHD_queue_basic_auth_fail_response(c, realm, r);
        MHD_destroy_response(r);
        return result;
    }

    MHD_Result too_many_guesses(MHD_Connection *c, const char *method, const char *url,
                                Guesses::Duration left) {
        const std::string seconds = std::to_string((left.count() + 999) / 1000);
        if (verbose)
            log(std::string("http: ") + method + " " + url + ": 429 too many wrong passwords");
        MHD_Response *r =
            new_response(error_json("too many wrong passwords from this address; try again in " +
                                    seconds + " s"),
                         "application/json");
        if (!r)
            return MHD_NO;
        MHD_add_response_header(r, "Retry-After", seconds.c_str());
        return queue_response(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
    }

    // A slowed refusal: the connection suspended until it is due (the ticker resumes it), then
    // the refusal sent.
    MHD_Result refuse_when_due(MHD_Connection *c, const char *method, const char *url,
                               Context &ctx) {
        if (std::chrono::steady_clock::now() >= ctx.refuse_at || ctx.held)
            return wrong_password(c, method, url);
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return wrong_password(c, method, url);
        ctx.held = true;
        held[c] = ctx.refuse_at;
        MHD_suspend_connection(c);
        tick.notify_all();
        return MHD_YES;
    }

    // MHD's notices of connections made and closed: each open one has its request's due time.
    static void connection_event(void *cls, MHD_Connection *c, void **,
                                 MHD_ConnectionNotificationCode code) {
        auto *core = static_cast<Core *>(cls);
        std::lock_guard<std::mutex> lock(core->connections_mutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            core->open.erase(c);
            return;
        }
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            core->open[c] = Open{info->connect_fd, core->request_due()};
    }

    std::chrono::steady_clock::time_point request_due() const {
        return std::chrono::steady_clock::now() + std::chrono::seconds(limits.request_timeout_s);
    }

    // The connection's request has come whole (or been refused): no longer due.
    void request_in(MHD_Connection *c) {
        std::lock_guard<std::mutex> lock(connections_mutex);
        auto at = open.find(c);
        if (at != open.end())
            at->second.due = std::chrono::steady_clock::time_point::max();
    }

    // The connections whose request is late: their sockets shut down, for MHD to close.
    void close_late() {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(connections_mutex);
        for (auto &[c, o] : open)
            if (o.due <= now) {
                shutdown(o.fd, SHUT_RDWR);
                o.due = std::chrono::steady_clock::time_point::max();
                if (verbose)
                    log("http: closing a connection that sent no whole request within " +
                        std::to_string(limits.request_timeout_s) + " s");
            }
    }

    // The held connections whose refusal is due (all of them once stopping), taken off the list
    // under mutex, to be resumed without it.
    std::vector<MHD_Connection *> take_due() {
        auto now = std::chrono::steady_clock::now();
        std::vector<MHD_Connection *> due;
        for (auto at = held.begin(); at != held.end();)
            if (at->second <= now || stopping) {
                due.push_back(at->first);
                at = held.erase(at);
            } else {
                ++at;
            }
        return due;
    }

    // The checks a request's headers must pass, then its route; a refusal is queued at once.
    MHD_Result admit(MHD_Connection *c, const char *url, const char *method, Context &ctx) {
        std::string m = method;
        bool get = m == "GET" || m == "HEAD";
        if (guard_host && !host_is_loopback(header(c, "Host").value_or("")))
            return refused(c, method, url, MHD_HTTP_FORBIDDEN,
                           "this server answers for localhost only (or give it a password)");
        if (!password.empty()) {
            const std::string address = client_address(c);
            auto now = std::chrono::steady_clock::now();
            auto locked = guesses.locked_out(address, now);
            if (locked.count() > 0)
                return too_many_guesses(c, method, url, locked);
            char *given = nullptr;
            char *user = MHD_basic_auth_get_username_password(c, &given);
            bool good = user && given && password_matches(given, password);
            if (user)
                MHD_free(user);
            if (given)
                MHD_free(given);
            if (good) {
                guesses.right(address);
            } else if (!given) { // none given: a browser's first request, asking for one
                return wrong_password(c, method, url);
            } else {
                auto pause = guesses.wrong(address, now);
                if (pause.count() == 0)
                    return wrong_password(c, method, url);
                // Refused once the pause is over (see handle): the connection waits.
                ctx.route = Route::wrong_password;
                ctx.refuse_at = now + pause;
                return MHD_YES;
            }
        }
        std::string path = url;
        if (path == "/metrics") {
            if (!get)
                return refused(c, method, url, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only",
                               "GET, HEAD");
            ctx.route = Route::metrics;
        } else if (path == "/api/state" || path == "/api/events") {
            if (!get)
                return refused(c, method, url, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only",
                               "GET, HEAD");
            ctx.route = path == "/api/state" ? Route::state : Route::events;
        } else if (path == "/api/request") {
            if (m != "POST")
                return refused(c, method, url, MHD_HTTP_METHOD_NOT_ALLOWED,
                               "a request line is sent by POST", "POST");
            ctx.route = Route::request;
        } else if ((ctx.asset = find_asset(path == "/" ? "/index.html" : path))) {
            if (!get)
                return refused(c, method, url, MHD_HTTP_METHOD_NOT_ALLOWED, "GET only",
                               "GET, HEAD");
            ctx.route = Route::page;
        } else {
            return refused(c, method, url, MHD_HTTP_NOT_FOUND, "no such page");
        }
        if (ctx.route == Route::request) {
            if (!same_origin(header(c, "Origin"), header(c, "Host"), tls))
                return refused(c, method, url, MHD_HTTP_FORBIDDEN,
                               "a request must come from this server's own page (Origin)");
            auto length = header(c, "Content-Length");
            if (length && std::strtoull(length->c_str(), nullptr, 10) > limits.max_body)
                return refused(c, method, url, MHD_HTTP_CONTENT_TOO_LARGE,
                               "a request line is at most " + std::to_string(limits.max_body) +
                                   " bytes");
        }
        return MHD_YES;
    }

    static MHD_Result handle(void *cls, MHD_Connection *c, const char *url, const char *method,
                             const char *, const char *upload, size_t *upload_size,
                             void **con_cls) {
        auto *core = static_cast<Core *>(cls);
        auto *ctx = static_cast<Context *>(*con_cls);
        if (!ctx) {
            ctx = new Context;
            *con_cls = ctx;
            return core->admit(c, url, method, *ctx);
        }
        if (*upload_size != 0) {
            if (ctx->route == Route::wrong_password) { // read and passed over
                *upload_size = 0;
                return MHD_YES;
            }
            // A body larger than the limit with no length given up front (chunked): cut off.
            if (ctx->route != Route::request ||
                ctx->body.size() + *upload_size > core->limits.max_body)
                return MHD_NO;
            ctx->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        core->request_in(c);
        switch (ctx->route) {
        case Route::wrong_password:
            return core->refuse_when_due(c, method, url, *ctx);
        case Route::page: {
            MHD_Response *r = MHD_create_response_from_buffer(
                ctx->asset->size, const_cast<unsigned char *>(ctx->asset->data),
                MHD_RESPMEM_PERSISTENT);
            if (!r)
                return MHD_NO;
            add_common_headers(r);
            MHD_add_response_header(r, "Content-Type", ctx->asset->type);
            MHD_add_response_header(r, "Cache-Control", "no-cache");
            return queue_response(c, MHD_HTTP_OK, r);
        }
        case Route::state:
            return respond_json(c, MHD_HTTP_OK, core->feed.state_json());
        case Route::metrics:
            return respond(c, MHD_HTTP_OK,
                           metrics_text(core->feed.snapshot(), RequestMetrics::process()),
                           metrics_type);
        case Route::events:
            return core->open_events(c, url, method);
        case Route::request:
            return core->request(c, url, method, *ctx);
        }
        return MHD_NO;
    }

    struct StreamReader {
        std::shared_ptr<Core> core;
        std::shared_ptr<EventFeed::Stream> stream;
        MHD_Connection *connection;
    };

    MHD_Result open_events(MHD_Connection *c, const char *url, const char *method) {
        auto stream = feed.open([c] { MHD_resume_connection(c); });
        if (!stream)
            return refused(c, method, url, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "at most " + std::to_string(limits.max_event_clients) +
                               " pages are kept up to date at once");
        auto *reader = new StreamReader{shared_from_this(), stream, c};
        MHD_Response *r = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 4096, &Core::read_stream, reader, &Core::free_stream);
        if (!r) {
            free_stream(reader);
            return MHD_NO;
        }
        add_common_headers(r);
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "X-Accel-Buffering", "no"); // a proxy passes each event on
        return queue_response(c, MHD_HTTP_OK, r);
    }

    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max) {
        auto *reader = static_cast<StreamReader *>(cls);
        long n = reader->stream->take(buf, max,
                                      [reader] { MHD_suspend_connection(reader->connection); });
        return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(n);
    }

    static void free_stream(void *cls) {
        auto *reader = static_cast<StreamReader *>(cls);
        reader->core->feed.close(reader->stream);
        delete reader;
    }

    MHD_Result request(MHD_Connection *c, const char *url, const char *method, Context &ctx) {
        if (ctx.pending) { // resumed: the answer is in
            Pending &p = *ctx.pending;
            std::lock_guard<std::mutex> lock(p.mutex);
            if (p.stopped)
                return refuse(c, MHD_HTTP_SERVICE_UNAVAILABLE, *p.answer);
            return respond_json(
                c, MHD_HTTP_OK,
                "{\"request\":" + json_string(p.line) + ",\"answer\":" + json_string(*p.answer) +
                    ",\"ok\":" + (kq7wire::is_error_answer(*p.answer) ? "false" : "true") + "}");
        }
        std::string line;
        kq7wire::Request steps;
        if (auto error = check_request_line(ctx.body, line, steps))
            return refused(c, method, url, MHD_HTTP_BAD_REQUEST, *error);
        auto pending = std::make_shared<Pending>();
        pending->connection = c;
        pending->line = line;
        pending->changes = kq7wire::changes_state(steps.steps);
        {
            // Suspended and listed at once, so that stop() finds it suspended and resumes it.
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return refused(c, method, url, MHD_HTTP_SERVICE_UNAVAILABLE, "kq7d is stopping");
            if (waiting.size() >= limits.max_waiting)
                return refused(c, method, url, MHD_HTTP_SERVICE_UNAVAILABLE,
                               "too many requests wait for the board");
            waiting.insert(pending);
            ++answering;
            std::lock_guard<std::mutex> hold(pending->mutex);
            pending->waiting = true;
            MHD_suspend_connection(c);
        }
        ctx.pending = pending;
        auto self = shared_from_this();
        session.take(std::move(steps),
                     RequestMetrics::process().timed(FrontEnd::http,
                                                     [self, pending](const std::string &answer) {
                                                         self->finished(pending, answer);
                                                     }));
        return MHD_YES;
    }

    // On the worker's thread: the answer goes back to its page, and what it changed to all.
    void finished(const std::shared_ptr<Pending> &p, const std::string &answer) {
        bool serving;
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.erase(p);
            serving = !stopping;
        }
        if (serving) {
            source.requested(p->line, answer);
            if (p->changes)
                feed.answered(p->line, answer);
        }
        bool wake;
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            if (!p->answer)
                p->answer = answer;
            wake = p->waiting;
            p->waiting = false;
        }
        if (wake)
            MHD_resume_connection(p->connection);
    }

    static void completed(void *cls, MHD_Connection *c, void **con_cls,
                          MHD_RequestTerminationCode) {
        auto *core = static_cast<Core *>(cls);
        {
            // Kept alive: its next request is due in its time.
            std::lock_guard<std::mutex> lock(core->connections_mutex);
            auto at = core->open.find(c);
            if (at != core->open.end())
                at->second.due = core->request_due();
        }
        auto *ctx = static_cast<Context *>(*con_cls);
        if (ctx && ctx->pending) {
            std::lock_guard<std::mutex> lock(core->mutex);
            --core->answering;
            core->settled.notify_all();
        }
        delete ctx;
        *con_cls = nullptr;
    }

    // The ticker: the event streams' heartbeats, the late requests' connections closed and the
    // slowed refusals resumed when due.
    void heartbeats() {
        using Clock = std::chrono::steady_clock;
        auto next_beat = Clock::now() + std::chrono::seconds(limits.heartbeat_s);
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            auto wake = std::min(next_beat, Clock::now() + std::chrono::seconds(1));
            for (const auto &entry : held)
                wake = std::min(wake, entry.second);
            tick.wait_until(lock, wake);
            if (stopping)
                break;
            std::vector<MHD_Connection *> due = take_due();
            lock.unlock();
            for (MHD_Connection *c : due)
                MHD_resume_connection(c);
            close_late();
            if (Clock::now() >= next_beat) {
                feed.heartbeat();
                next_beat = Clock::now() + std::chrono::seconds(limits.heartbeat_s);
            }
            lock.lock();
        }
    }

    void stop() {
        std::vector<std::shared_ptr<Pending>> to_wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            stopping = true;
            tick.notify_all();
            for (const auto &p : waiting) {
                std::lock_guard<std::mutex> hold(p->mutex);
                if (!p->waiting)
                    continue;
                p->waiting = false;
                p->answer = "kq7d is stopping";
                p->stopped = true;
                to_wake.push_back(p);
            }
        }
        if (ticker.joinable())
            ticker.join();
        std::vector<MHD_Connection *> held_now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            held_now = take_due(); // all: stopping
        }
        for (MHD_Connection *c : held_now)
            MHD_resume_connection(c);
        source.stop();
        // MHD must have no suspended connection when it stops: each is resumed to finish.
        for (const auto &p : to_wake)
            MHD_resume_connection(p->connection);
        feed.end();
        {
            // A moment for the answers to go out, as the socket gives its clients.
            std::unique_lock<std::mutex> lock(mutex);
            settled.wait_for(lock, std::chrono::seconds(1), [this] { return answering == 0; });
        }
        if (daemon)
            MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
};

Server::Server(BoardWorker &worker, StateSource &source, const Settings &settings,
               const std::string &port, bool verbose, Limits limits)
    : core_(std::make_shared<Core>(worker, source, settings, port, verbose, limits)) {
    core_->start_daemon();
}

Server::~Server() { stop(); }

std::string Server::url() const { return core_->url(); }

void Server::start() {
    core_->source.start(core_->feed);
    core_->ticker = std::thread(&Core::heartbeats, core_.get());
}

void Server::stop() { core_->stop(); }

} // namespace kq7d::http
