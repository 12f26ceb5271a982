// SPDX-License-Identifier: MIT
#include "server.h"

#include "access.h"
#include "assets.h"
#include "board_worker.h"
#include "daemon_protocol.h"
#include "event_feed.h"
#include "json.h"
#include "log.h"
#include "metrics.h"
#include "request_line.h"
#include "request_metrics.h"
#include "session.h"
#include "state_source.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace kq7d::http {

namespace {

const char realm[] = "kq7";
// Nothing of another site runs on the page or frames it (so no click on it can be borrowed).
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

enum class Route { page, state, events, request, metrics };

// One request on a connection, from its headers to its end.
struct Context {
    Route route = Route::page;
    const Asset *asset = nullptr;
    std::string body;
    std::shared_ptr<Pending> pending;
};

std::optional<std::string> header(MHD_Connection *c, const char *name) {
    const char *value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void add_common_headers(MHD_Response *r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Security-Policy", content_policy);
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

MHD_Result respond(MHD_Connection *c, unsigned status, const std::string &body, const char *type,
                   const char *allow = nullptr) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r)
        return MHD_NO;
    add_common_headers(r);
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (allow)
        MHD_add_response_header(r, "Allow", allow);
    MHD_Result result = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return result;
}

MHD_Result respond_json(MHD_Connection *c, unsigned status, const std::string &json) {
    return respond(c, status, json + "\n", "application/json");
}

MHD_Result refuse(MHD_Connection *c, unsigned status, const std::string &why,
                  const char *allow = nullptr) {
    return respond(c, status, "{\"error\":" + json_string(why) + "}\n", "application/json", allow);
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
    bool listening = false; // MHD's log goes to kq7d's only until then, or with --verbose

    std::mutex mutex;
    bool stopping = false;
    std::set<std::shared_ptr<Pending>> waiting;
    std::size_t answering = 0; // requests given to the worker whose connection has not ended
    std::condition_variable settled;
    std::condition_variable tick;
    std::thread ticker;

    void start_daemon() {
        unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                         MHD_USE_ERROR_LOG | (address.ipv6 ? MHD_USE_IPv6 : 0) |
                         (tls ? MHD_USE_TLS : 0);
        MHD_OptionItem tls_options[] = {
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(key.c_str())},
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(cert.c_str())},
            {MHD_OPTION_END, 0, nullptr}};
        // The logger first, so that MHD's messages about the other options reach it too.
        daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, &Core::handle, this, MHD_OPTION_EXTERNAL_LOGGER,
            &Core::mhd_log, this, MHD_OPTION_SOCK_ADDR,
            reinterpret_cast<sockaddr *>(&address.address), MHD_OPTION_CONNECTION_LIMIT,
            limits.max_connections, MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_s,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
            MHD_OPTION_NOTIFY_COMPLETED, &Core::completed, this, MHD_OPTION_ARRAY,
            tls ? tls_options : tls_options + 2, MHD_OPTION_END);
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

    // The checks a request's headers must pass, then its route; a refusal is queued at once.
    MHD_Result admit(MHD_Connection *c, const char *url, const char *method, Context &ctx) {
        std::string m = method;
        bool get = m == "GET" || m == "HEAD";
        if (guard_host && !host_is_loopback(header(c, "Host").value_or("")))
            return refused(c, method, url, MHD_HTTP_FORBIDDEN,
                           "this server answers for localhost only (or give it a password)");
        if (!password.empty()) {
            char *given = nullptr;
            char *user = MHD_basic_auth_get_username_password(c, &given);
            bool good = user && given && password_matches(given, password);
            if (user)
                MHD_free(user);
            if (given)
                MHD_free(given);
            if (!good) {
                if (verbose)
                    log(std::string("http: ") + method + " " + url + ": 401 no good password");
                std::string body = "{\"error\":\"a password is needed\"}\n";
                MHD_Response *r = MHD_create_response_from_buffer(
                    body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
                add_common_headers(r);
                MHD_add_response_header(r, "Content-Type", "application/json");
                MHD_Result result = MHD_queue_basic_auth_fail_response(c, realm, r);
                MHD_destroy_response(r);
                return result;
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
            if (!same_origin(header(c, "Origin"), header(c, "Host")))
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
            // A body larger than the limit with no length given up front (chunked): cut off.
            if (ctx->route != Route::request ||
                ctx->body.size() + *upload_size > core->limits.max_body)
                return MHD_NO;
            ctx->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        switch (ctx->route) {
        case Route::page: {
            MHD_Response *r = MHD_create_response_from_buffer(
                ctx->asset->size, const_cast<unsigned char *>(ctx->asset->data),
                MHD_RESPMEM_PERSISTENT);
            add_common_headers(r);
            MHD_add_response_header(r, "Content-Type", ctx->asset->type);
            MHD_add_response_header(r, "Cache-Control", "no-cache");
            MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
            MHD_destroy_response(r);
            return result;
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
        MHD_Result result = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return result;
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

    static void completed(void *cls, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
        auto *core = static_cast<Core *>(cls);
        auto *ctx = static_cast<Context *>(*con_cls);
        if (ctx && ctx->pending) {
            std::lock_guard<std::mutex> lock(core->mutex);
            --core->answering;
            core->settled.notify_all();
        }
        delete ctx;
        *con_cls = nullptr;
    }

    void heartbeats() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            tick.wait_for(lock, std::chrono::seconds(limits.heartbeat_s));
            if (stopping)
                break;
            lock.unlock();
            feed.heartbeat();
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
