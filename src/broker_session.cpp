// SPDX-License-Identifier: MIT
#include "broker_session.h"

#include "board_url.h"
#include "daemon_protocol.h"
#include "mosquitto_basics.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kq7_detail {

namespace {

using namespace std::chrono_literals;

constexpr int qos = 1;          // requests and subscriptions: a refusal comes back as a reason
constexpr int keepalive_s = 30; // a broker gone quiet is noticed within 1.5 of it
constexpr auto first_retry = 250ms;
constexpr auto longest_retry = 2s;
// kq7d keeps a watch through the broker for 30 s unless it is asked for again: it is, well
// within that, so that only a caller that has gone loses its watches.
constexpr auto watch_renewal = 10s;
// Events kept for next_event: the latest ones.
constexpr std::size_t max_events = 1024;

// A request waiting for its answer: the answer, or the error that ended the wait without one.
struct Pending {
    bool answered = false;
    int error = 0;
    std::string why;
    std::string answer;
    int mid = 0;
};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(data.data() + got, bytes - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    if (got < bytes) { // no entropy to be had: the clock and the address still tell opens apart
        auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<std::uintptr_t>(&data);
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string where(const BoardUrl &url) { return kq7_mosquitto::where(url.host, url.port); }

// The sender's wall clock, for kq7d to count the time a request spent on the way.
long long wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

class BrokerSession::Impl {
  public:
    // interrupts: what ends the waits of the caller's thread besides their deadline.
    Impl(BrokerSettings s, std::string status_filter, const Interrupts &interrupts)
        : settings_(std::move(s)), client_id_("kq7-" + random_hex(8)),
          reply_topic_("kq7-reply/" + client_id_), status_filter_(std::move(status_filter)),
          correlation_prefix_(random_hex(8) + "-"), interrupts_(interrupts),
          wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~Impl() {
        stop();
        if (mosq_)
            mosquitto_destroy(mosq_);
        if (wake_fd_ >= 0)
            ::close(wake_fd_);
    }

    // Connects and waits until every retained status matching the filter has come: 0, or an
    // errno with why() set.
    int open() {
        if (wake_fd_ < 0) {
            set(errno, "cannot make an eventfd");
            return error_;
        }
        kq7_mosquitto::library_init();
        mosq_ = make_client();
        if (!mosq_)
            return error_;
        if (int e = connect(mosq_))
            return e;
        thread_ = std::thread(&Impl::run, this);
        Deadline deadline(settings_.timeout_ms);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait(lock, deadline, [&] { return marked_ || refused_; })) {
            if (errno == ETIMEDOUT)
                set(ETIMEDOUT, where(settings_.url) + " did not answer within " +
                                   std::to_string(settings_.timeout_ms) + " ms");
            else
                set(errno, "");
            return error_;
        }
        if (refused_) {
            error_ = failure_;
            why_ = failure_why_;
            return error_;
        }
        return 0;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            notify();
        }
        {
            std::lock_guard<std::mutex> hold(net_);
            if (mosq_)
                mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        }
        if (thread_.joinable())
            thread_.join();
    }

    int error() const { return error_; }
    const std::string &why() const { return why_; }

    std::map<std::string, SeenBoard> boards() {
        std::lock_guard<std::mutex> lock(mutex_);
        return boards_;
    }

    // The answer to one request line, or nothing with errno set and the reason in why.
    // correlation: the request's correlation data, when the caller has chosen it (a watch's).
    std::optional<std::string> request(const std::string &board, const std::string &line,
                                       const Deadline &deadline, std::string &why,
                                       const std::string *correlation_given = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto status = [&] {
            auto it = boards_.find(board);
            return it == boards_.end() ? BoardState::other : it->second.status;
        };
        // The broker must have this connection's subscriptions, and the board be online.
        bool ready = wait(lock, deadline, [&] {
            return stopping_ || (subscribed_ && status() != BoardState::other);
        });
        if (interrupts_.is_cancelled())
            return std::nullopt;
        if (stopping_) {
            errno = EBADF;
            return std::nullopt;
        }
        if (!ready) {
            if (errno == EINTR)
                return std::nullopt;
            if (!subscribed_ && failure_ != 0) {
                errno = failure_;
                why = failure_why_;
            } else {
                errno = ETIMEDOUT;
            }
            return std::nullopt;
        }
        if (status() == BoardState::offline) {
            errno = EIO;
            why = board + " is offline";
            return std::nullopt;
        }

        std::string correlation = correlation_given
                                      ? *correlation_given
                                      : correlation_prefix_ + std::to_string(++requests_);
        Pending pending;
        pending_[correlation] = &pending;
        lock.unlock();
        int mid = 0;
        int rc = publish(command_topic(board), line, correlation, deadline, &mid);
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS) {
            pending.mid = mid;
            auto early = early_acks_.find(mid);
            if (early != early_acks_.end()) {
                refuse(pending, early->second);
                early_acks_.erase(early);
            } else {
                published_[mid] = correlation;
            }
        } else if (!pending.answered && pending.error == 0) {
            pending.error = EIO;
            pending.why = std::string("cannot publish the request: ") + mosquitto_strerror(rc);
        }
        bool over = wait(lock, deadline, [&] { return pending.answered || pending.error != 0; });
        int ended = errno; // ETIMEDOUT, ECANCELED or EINTR when not over
        pending_.erase(correlation);
        if (pending.mid)
            published_.erase(pending.mid);
        if (pending.answered)
            return pending.answer;
        // A late answer finds no request of its correlation, and is passed over.
        errno = pending.error ? pending.error : over ? ETIMEDOUT : ended;
        why = pending.why;
        return std::nullopt;
    }

    // Watches reading on board: kq7d's answer, or nothing with errno and why as request's. The
    // watch is known from before its request goes, so that no event of it is passed over.
    std::optional<std::string> watch(const std::string &board, const std::string &reading,
                                     int period_ms, const Deadline &deadline, std::string &why) {
        std::string correlation;
        std::optional<Watched> before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watched_board_ = board;
            correlation = watch_correlation();
            auto it = watched_.find(reading);
            if (it != watched_.end())
                before = it->second;
            watched_[reading] = {period_ms, correlation};
        }
        auto answer = request(board, kq7_protocol::watch_line(reading.c_str(), period_ms), deadline,
                              why, &correlation);
        if (!answer || kq7_protocol::is_error_answer(*answer)) {
            int e = errno;
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watched_.find(reading);
            if (it != watched_.end() && it->second.correlation == correlation) {
                if (before)
                    it->second = *before;
                else
                    watched_.erase(it);
            }
            errno = e;
        }
        return answer;
    }

    // Ends the watch of reading, or every watch for null: kq7d's answer, or nothing with errno.
    // Events already come stay for next_event.
    std::optional<std::string> unwatch(const std::string &board, const char *reading,
                                       const Deadline &deadline, std::string &why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reading)
                watched_.erase(reading);
            else
                watched_.clear();
        }
        return request(board, kq7_protocol::unwatch_line(reading), deadline, why);
    }

    bool watching() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !watched_.empty();
    }

    // The oldest event kept, waiting for one until the deadline: 0, or -1 with errno ETIMEDOUT, EIO
    // with why when the board is offline, ECANCELED or EINTR. A connection lost meanwhile is waited
    // through: once a new one is up, the watches are asked for again, and each reading is told
    // first as it is.
    int next_event(const std::string &board, Event &event, const Deadline &deadline,
                   std::string &why) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto offline = [&] {
            auto it = boards_.find(board);
            return it != boards_.end() && it->second.status == BoardState::offline;
        };
        bool come =
            wait(lock, deadline, [&] { return !events_.empty() || offline() || stopping_; });
        if (events_.take(event))
            return 0;
        if (come) {
            errno = EIO;
            why = board + " is offline";
        }
        return -1;
    }

  private:
    struct Watched {
        int period_ms = 0;
        std::string correlation; // of the watch's request, which its events carry
    };

    std::string command_topic(const std::string &board) const {
        return "kq7/" + board + "/command";
    }

    void set(int e, std::string why) {
        error_ = e;
        why_ = std::move(why);
    }

    // Waits, the lock let go meanwhile, until done() or the deadline: true once done, else
    // false with errno ETIMEDOUT, ECANCELED (kq7_cancel) or EINTR (a signal, on an
    // interruptible board). The network thread's changes come as the eventfd's count: one
    // caller waits at a time (BrokerLink's requests take turns), and it drains the count.
    template <class Done>
    bool wait(std::unique_lock<std::mutex> &lock, const Deadline &deadline, Done done) {
        while (!done()) {
            lock.unlock();
            int rc = interrupts_.wait_for(wake_fd_, POLLIN, deadline);
            int e = errno;
            if (rc == 0) {
                std::uint64_t count;
                // Emptied only: a wake-up that is not there (EAGAIN) is no fault.
                if (::read(wake_fd_, &count, sizeof count) < 0)
                    count = 0;
            }
            lock.lock();
            if (rc != 0) {
                if (done())
                    return true;
                errno = e;
                return false;
            }
        }
        return true;
    }

    // Under mutex_: what a waiter waits for has changed.
    void notify() {
        changed_.notify_all();
        std::uint64_t one = 1;
        // An eventfd's counter only fails to take one more when it is full: a wake-up is due.
        if (::write(wake_fd_, &one, sizeof one) < 0)
            one = 0;
    }

    mosquitto *make_client() {
        mosquitto *m = mosquitto_new(client_id_.c_str(), true, this);
        if (!m) {
            set(errno ? errno : ENOMEM, "cannot make an MQTT client");
            return nullptr;
        }
        kq7_mosquitto::ClientOptions options;
        options.user = settings_.url.user;
        options.password = settings_.password;
        options.tls = settings_.url.tls;
        options.cafile = settings_.cafile;
        if (auto refused = kq7_mosquitto::set_up_client(m, options)) {
            set(EINVAL, "libmosquitto refused the settings: " + *refused);
            mosquitto_destroy(m);
            return nullptr;
        }
        mosquitto_connect_v5_callback_set(m, &Impl::on_connect);
        mosquitto_subscribe_v5_callback_set(m, &Impl::on_subscribe);
        mosquitto_message_v5_callback_set(m, &Impl::on_message);
        mosquitto_publish_v5_callback_set(m, &Impl::on_publish);
        mosquitto_disconnect_v5_callback_set(m, &Impl::on_disconnect);
        mosquitto_log_callback_set(m, &Impl::on_log);
        return m;
    }

    // The connection itself (and the TLS handshake), on the calling thread: 0 or an errno.
    int connect(mosquitto *m) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            logged_error_.clear();
        }
        errno = 0;
        int rc = mosquitto_connect_bind_v5(m, settings_.url.host.c_str(), settings_.url.port,
                                           keepalive_s, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            return 0;
        int e = errno;
        std::string broker = where(settings_.url);
        std::lock_guard<std::mutex> lock(mutex_);
        switch (rc) {
        case MOSQ_ERR_ERRNO:
            if (e == ENETUNREACH || e == EADDRNOTAVAIL || e == 0)
                e = EHOSTUNREACH;
            set(e, broker + ": " + std::strerror(e));
            break;
        case MOSQ_ERR_EAI:
            set(EHOSTUNREACH, settings_.url.host + ": the name does not resolve");
            break;
        case MOSQ_ERR_TLS:
            set(ECONNREFUSED, broker + ": the TLS handshake failed" +
                                  (logged_error_.empty() ? "" : ": " + logged_error_));
            break;
        default:
            set(ECONNREFUSED, broker + ": " + mosquitto_strerror(rc));
        }
        failure_ = error_;
        failure_why_ = why_;
        return error_;
    }

    // A request that waits in a broker (one whose bridge to kq7d's broker is down, say) expires
    // no later than its caller gives up on it, and kq7d drops one that expired before its turn:
    // so a request that failed with ETIMEDOUT does not run after the caller's next ones. The
    // expiry counts in whole seconds, and from when kq7d reads the request: the caller's time
    // left in ms, and the wall clock now, let kq7d answer within what is left of it.
    int publish(const std::string &topic, const std::string &payload,
                const std::string &correlation, const Deadline &deadline, int *mid) {
        mosquitto_property *props = nullptr;
        if (deadline.bounded) {
            int left_ms = std::max(1, deadline.left());
            mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                         static_cast<uint32_t>(std::max(1, left_ms / 1000)));
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                               kq7_protocol::timeout_property,
                                               std::to_string(left_ms).c_str());
            mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                               kq7_protocol::sent_property,
                                               std::to_string(wall_clock_ms()).c_str());
        }
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_topic_.c_str());
        kq7_mosquitto::add_correlation(&props, correlation);
        int rc;
        {
            std::lock_guard<std::mutex> hold(net_);
            rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, false, props);
        }
        mosquitto_property_free_all(&props);
        return rc;
    }

    // The network thread: libmosquitto's loop, and a new client after each loss.
    void run() {
        mosquitto *m = mosq_;
        auto delay = first_retry;
        for (;;) {
            int rc = mosquitto_loop(m, 1000, 1);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    return;
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                delay = first_retry;
                ask_watches(m, false);
                continue;
            }
            lost("lost the connection to the broker " + where(settings_.url));
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (changed_.wait_for(lock, delay, [&] { return stopping_; }))
                        return;
                }
                delay = std::min<std::chrono::milliseconds>(delay * 2, longest_retry);
                mosquitto *fresh = make_client();
                if (!fresh)
                    continue;
                if (connect(fresh) == 0) {
                    mosquitto *old;
                    {
                        std::lock_guard<std::mutex> hold(net_);
                        old = mosq_;
                        mosq_ = fresh;
                    }
                    mosquitto_destroy(old);
                    m = fresh;
                    break;
                }
                mosquitto_destroy(fresh);
            }
        }
    }

    // Under mutex_: correlation data for a watch's requests, which its events carry too.
    std::string watch_correlation() {
        return correlation_prefix_ + "w" + std::to_string(++requests_);
    }

    // On the network thread, each watch asked for again. To renew them, before kq7d's lease
    // runs out, with their own correlation data, at most every watch_renewal. Anew, on a new
    // connection or the board back online, when kq7d may have forgotten them (or the events of
    // the gap are lost): with new correlation data, so that each reading is told again as it is.
    void ask_watches(mosquitto *m, bool anew) {
        std::vector<std::pair<std::string, Watched>> due;
        std::string board;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = Clock::now();
            if (!anew && (watched_.empty() || !subscribed_ || now - renewed_ < watch_renewal))
                return;
            renewed_ = now;
            for (auto &[reading, w] : watched_) {
                if (anew)
                    w.correlation = watch_correlation();
                due.emplace_back(reading, w);
            }
            board = watched_board_;
        }
        for (const auto &[reading, w] : due)
            publish_watch(m, board, reading, w);
    }

    // Its answer has no request waiting for it, and is passed over.
    void publish_watch(mosquitto *m, const std::string &board, const std::string &reading,
                       const Watched &w) {
        std::string line = kq7_protocol::watch_line(reading.c_str(), w.period_ms);
        mosquitto_property *props = nullptr;
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_topic_.c_str());
        kq7_mosquitto::add_correlation(&props, w.correlation);
        mosquitto_publish_v5(m, nullptr, command_topic(board).c_str(),
                             static_cast<int>(line.size()), line.data(), qos, false, props);
        mosquitto_property_free_all(&props);
    }

    // Under mutex_: an event of a watch of this link's, carrying that watch's correlation data
    // (which no other client can guess), is kept for next_event.
    bool take_event(const std::string &payload, const std::string &correlation) {
        std::string reading;
        long value = 0;
        if (!kq7_protocol::parse_event(payload, reading, value))
            return false;
        auto it = watched_.find(reading);
        if (it == watched_.end() || it->second.correlation != correlation)
            return false; // an event of a watch ended or asked for anew, or not ours
        events_.keep({reading, value});
        return true;
    }

    // Every request waiting fails: its answer, if it comes, goes to a connection that is gone.
    void lost(const std::string &why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!marked_ && !refused_) { // the first connection ended before it was of use
            failure_ = ECONNREFUSED;
            failure_why_ = where(settings_.url) + (settings_.url.tls ? ": the TLS handshake failed"
                                                                     : " closed the connection");
            if (!logged_error_.empty())
                failure_why_ += ": " + logged_error_;
            refused_ = true;
        }
        subscribed_ = false;
        boards_.clear(); // known again from the retained status the next connection brings
        for (auto &[correlation, p] : pending_)
            if (!p->answered && p->error == 0) {
                p->error = EIO;
                p->why = why;
            }
        published_.clear();
        early_acks_.clear();
        notify();
    }

    void refuse(Pending &p, int reason) {
        if (p.answered || p.error != 0)
            return;
        p.error = reason == MQTT_RC_NOT_AUTHORIZED ? EACCES : EIO;
        p.why = "the broker refused the request: " + kq7_mosquitto::reason_text(reason);
    }

    static Impl &of(void *data) { return *static_cast<Impl *>(data); }

    static void on_connect(mosquitto *m, void *data, int rc, int, const mosquitto_property *) {
        Impl &l = of(data);
        if (rc != 0) {
            std::lock_guard<std::mutex> lock(l.mutex_);
            bool credentials = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
                               rc == MQTT_RC_NOT_AUTHORIZED || rc == 4 || rc == 5;
            l.failure_ = credentials ? EACCES : ECONNREFUSED;
            l.failure_why_ = where(l.settings_.url) +
                             " refused the connection: " + kq7_mosquitto::reason_text(rc);
            l.refused_ = true;
            l.notify();
            return;
        }
        char *topics[] = {const_cast<char *>(l.reply_topic_.c_str()),
                          const_cast<char *>(l.status_filter_.c_str())};
        mosquitto_subscribe_multiple(m, nullptr, 2, topics, qos, 0, nullptr);
    }

    // The subscriptions taken, a marker goes to this client's own topic: it comes back after
    // every retained status the subscription brought.
    static void on_subscribe(mosquitto *m, void *data, int, int count, const int *granted,
                             const mosquitto_property *) {
        Impl &l = of(data);
        std::unique_lock<std::mutex> lock(l.mutex_);
        for (int i = 0; i < count; ++i)
            if (granted[i] >= 0x80) {
                l.failure_ = granted[i] == MQTT_RC_NOT_AUTHORIZED ? EACCES : ECONNREFUSED;
                l.failure_why_ = "the broker refused the subscription to " +
                                 std::string(i == 0 ? l.reply_topic_ : l.status_filter_) + ": " +
                                 kq7_mosquitto::reason_text(granted[i]);
                l.refused_ = true;
                l.notify();
                return;
            }
        l.subscribed_ = true;
        l.failure_ = 0;
        l.failure_why_.clear();
        std::string marker = "marker " + std::to_string(++l.connections_);
        lock.unlock();
        mosquitto_property *props = nullptr;
        kq7_mosquitto::add_correlation(&props, marker);
        int mid = 0;
        mosquitto_publish_v5(m, &mid, l.reply_topic_.c_str(), 0, nullptr, qos, false, props);
        mosquitto_property_free_all(&props);
        lock.lock();
        l.marker_mid_ = mid; // its acknowledgement comes on this thread, after this returns
        l.notify();
        lock.unlock();
        l.ask_watches(m, true);
    }

    static void on_message(mosquitto *m, void *data, const mosquitto_message *msg,
                           const mosquitto_property *props) {
        Impl &l = of(data);
        std::string topic = msg->topic;
        std::string payload;
        if (msg->payloadlen > 0)
            payload.assign(static_cast<const char *>(msg->payload),
                           static_cast<std::size_t>(msg->payloadlen));
        if (topic == l.reply_topic_) {
            std::string correlation = kq7_mosquitto::correlation_of(props);
            std::lock_guard<std::mutex> lock(l.mutex_);
            if (kq7_protocol::kind_of(payload) == kq7_protocol::LineKind::event) {
                if (l.take_event(payload, correlation))
                    l.notify();
                return; // an event answers no request
            }
            if (correlation == "marker " + std::to_string(l.connections_)) {
                l.marked_ = true;
            } else {
                auto it = l.pending_.find(correlation);
                if (it == l.pending_.end() || it->second->answered || it->second->error != 0)
                    return; // late, duplicated, or not ours
                it->second->answer = payload;
                it->second->answered = true;
            }
            l.notify();
            return;
        }
        // kq7/NAME/status
        if (topic.rfind("kq7/", 0) != 0 || topic.size() < 12 ||
            topic.compare(topic.size() - 7, 7, "/status") != 0)
            return;
        std::string name = topic.substr(4, topic.size() - 11);
        SeenBoard seen;
        seen.status = payload == "online"    ? BoardState::online
                      : payload == "offline" ? BoardState::offline
                                             : BoardState::other;
        for (const auto &[key, value] : kq7_mosquitto::user_properties_of(props)) {
            if (key == "version")
                seen.version = value;
            else if (key == "since")
                seen.since = std::strtoll(value.c_str(), nullptr, 10);
        }
        std::unique_lock<std::mutex> lock(l.mutex_);
        auto before = l.boards_.find(name);
        bool back = seen.status == BoardState::online && name == l.watched_board_ &&
                    before != l.boards_.end() && before->second.status == BoardState::offline;
        if (payload.empty()) {
            l.boards_.erase(name); // its retained status removed
        } else {
            l.boards_[name] = seen;
        }
        if (seen.status == BoardState::offline)
            for (auto &[correlation, pending] : l.pending_)
                if (!pending->answered && pending->error == 0) {
                    pending->error = EIO;
                    pending->why = name + " went offline";
                }
        l.notify();
        lock.unlock();
        if (back) // a kq7d started anew knows none of the watches
            l.ask_watches(m, true);
    }

    // A request's acknowledgement has come, and its answer follows. A broker that keeps Nagle's
    // algorithm on (mosquitto's default) holds the answer back until this acknowledgement is
    // itself acknowledged, which the kernel would delay by some 40 ms: it is sent now.
    static void on_publish(mosquitto *m, void *data, int mid, int reason,
                           const mosquitto_property *) {
        int now = 1;
        setsockopt(mosquitto_socket(m), IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
        Impl &l = of(data);
        std::lock_guard<std::mutex> lock(l.mutex_);
        if (mid == l.marker_mid_) {
            l.marker_mid_ = 0;
            if (reason >= 0x80) {
                // Without it no answer could come either: the client's own topic is closed.
                l.failure_ = reason == MQTT_RC_NOT_AUTHORIZED ? EACCES : ECONNREFUSED;
                l.failure_why_ = "the broker refused this client's message to its own topic " +
                                 l.reply_topic_ + ": " + kq7_mosquitto::reason_text(reason) +
                                 " (it needs readwrite on kq7-reply/%c)";
                l.refused_ = true;
                l.notify();
            }
            return;
        }
        auto it = l.published_.find(mid);
        if (it == l.published_.end()) {
            if (reason >= 0x80)
                l.early_acks_[mid] = reason; // before its request knew its id: it looks here
            return;
        }
        auto p = l.pending_.find(it->second);
        l.published_.erase(it);
        if (reason >= 0x80 && p != l.pending_.end()) {
            l.refuse(*p->second, reason);
            l.notify();
        }
    }

    static void on_disconnect(mosquitto *, void *data, int, const mosquitto_property *) {
        of(data).lost("lost the connection to the broker " + where(of(data).settings_.url));
    }

    static void on_log(mosquitto *, void *data, int level, const char *text) {
        if (!(level & MOSQ_LOG_ERR))
            return;
        Impl &l = of(data);
        std::lock_guard<std::mutex> lock(l.mutex_);
        if (l.logged_error_.empty())
            l.logged_error_ = text;
    }

    const BrokerSettings settings_;
    const std::string client_id_;
    const std::string reply_topic_;
    const std::string status_filter_;
    // Correlation data no other client can guess, so that nobody else's message on this
    // client's topic is taken for an answer.
    const std::string correlation_prefix_;
    const Interrupts &interrupts_;
    const int wake_fd_; // counts the network thread's changes, for the caller's wait

    std::mutex net_; // the client in use, swapped by the network thread on a new connection
    mosquitto *mosq_ = nullptr;
    std::thread thread_;

    std::mutex mutex_; // everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    bool subscribed_ = false; // the current connection's subscriptions are taken
    bool marked_ = false;     // the first connection's retained statuses have all come
    bool refused_ = false;    // the broker refused the first connection or its subscriptions
    unsigned connections_ = 0;
    int marker_mid_ = 0; // the marker's message id, until the broker acknowledges it
    int failure_ = 0;    // why the last connection failed, while none is up
    std::string failure_why_;
    std::string logged_error_; // libmosquitto's first error line since the last connect
    std::map<std::string, SeenBoard> boards_;
    std::map<std::string, Pending *> pending_; // by correlation data
    std::map<int, std::string> published_;     // message id -> correlation, until acknowledged
    std::map<int, int> early_acks_;            // refusals that came before their id was known
    std::uint64_t requests_ = 0;
    std::string watched_board_;
    std::map<std::string, Watched> watched_; // by reading
    Clock::time_point renewed_;              // when the watches were last asked for
    EventQueue events_;
    int error_ = 0;
    std::string why_;
};

BrokerSession::BrokerSession(BrokerSettings settings, std::string status_filter,
                             const Interrupts &interrupts)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(status_filter), interrupts)) {}
BrokerSession::~BrokerSession() = default;
int BrokerSession::open() { return impl_->open(); }
void BrokerSession::stop() { impl_->stop(); }
int BrokerSession::error() const { return impl_->error(); }
const std::string &BrokerSession::why() const { return impl_->why(); }
std::map<std::string, SeenBoard> BrokerSession::boards() { return impl_->boards(); }

std::optional<std::string> BrokerSession::request(const std::string &board, const std::string &line,
                                                  const Deadline &deadline, std::string &why,
                                                  const std::string *correlation) {
    return impl_->request(board, line, deadline, why, correlation);
}

std::optional<std::string> BrokerSession::watch(const std::string &board,
                                                const std::string &reading, int period_ms,
                                                const Deadline &deadline, std::string &why) {
    return impl_->watch(board, reading, period_ms, deadline, why);
}

std::optional<std::string> BrokerSession::unwatch(const std::string &board, const char *reading,
                                                  const Deadline &deadline, std::string &why) {
    return impl_->unwatch(board, reading, deadline, why);
}

bool BrokerSession::watching() { return impl_->watching(); }

int BrokerSession::next_event(const std::string &board, Event &event, const Deadline &deadline,
                              std::string &why) {
    return impl_->next_event(board, event, deadline, why);
}

} // namespace kq7_detail
