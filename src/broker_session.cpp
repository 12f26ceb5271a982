// SPDX-License-Identifier: MIT
#include "broker_session.h"

#include "board_url.h"
#include "daemon_protocol.h"
#include "mosquitto_basics.h"
#include "unknown_outcome.h"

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
#include <set>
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
    std::string board;
    BrokerSession::Member *member = nullptr; // whose wait it is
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

struct Watched {
    int period_ms = 0;
    std::string correlation; // of the watch's request, which its events carry
};

// One user of the session. Its waits watch an eventfd of its own besides what its interrupts
// watch: the network thread counts there the changes it waits for.
struct BrokerSession::Member {
    Member(Impl &session, const Interrupts &interrupts)
        : session(session), interrupts(interrupts),
          wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Member() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;

    Impl &session;
    const Interrupts &interrupts;
    const int wake_fd;
    std::string board; // the member's board; "" for the list
    // Under the session's mutex: the watches by reading, and their events.
    std::map<std::string, Watched> watched;
    EventQueue events;
};

class BrokerSession::Impl {
  public:
    Impl(BrokerSettings s, std::string status_filter)
        : settings_(std::move(s)), client_id_("kq7-" + random_hex(8)),
          reply_topic_("kq7-reply/" + client_id_), status_filter_(std::move(status_filter)),
          correlation_prefix_(random_hex(8) + "-") {}

    ~Impl() {
        stop();
        if (mosq_)
            mosquitto_destroy(mosq_);
    }

    Member *join(const Interrupts &interrupts, const std::string &board) {
        auto member = std::make_unique<Member>(*this, interrupts);
        if (member->wake_fd < 0)
            return nullptr;
        member->board = board;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Member *other : members_)
            if (!board.empty() && other->board == board) {
                errno = EBUSY;
                return nullptr;
            }
        members_.insert(member.get());
        return member.release();
    }

    void leave(Member *member) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            members_.erase(member);
        }
        delete member;
    }

    // Connects and waits until every retained status matching the filter has come: 0, or an
    // errno with why() set.
    int open(Member &member) {
        kq7_mosquitto::library_init();
        mosq_ = make_client();
        if (!mosq_)
            return error_;
        if (int e = connect(mosq_))
            return e;
        thread_ = std::thread(&Impl::run, this);
        Deadline deadline(settings_.timeout_ms);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wait(member, lock, deadline, [&] { return marked_ || refused_; })) {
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

    // Follows board's status too, when the filter does not: 0 once its retained status (if it
    // has one) has come, or -1 with errno and why.
    int follow(Member &member, const std::string &board, const Deadline &deadline,
               std::string &why) {
        std::string filter = "kq7/" + board + "/status";
        if (status_filter_ == filter || status_filter_ == "kq7/+/status")
            return 0;
        std::unique_lock<std::mutex> lock(mutex_);
        if (follows_.find(filter) == follows_.end()) {
            follows_[filter].member = &member;
            queued_follows_.push_back(filter);
            if (!follow_in_flight_)
                send_follows(lock);
        }
        auto state = [&] {
            auto it = follows_.find(filter);
            return it == follows_.end() ? nullptr : &it->second;
        };
        bool over = wait(member, lock, deadline, [&] {
            return stopping_ || !state() || state()->marked || state()->error != 0;
        });
        if (state())
            state()->member = nullptr;
        if (!over)
            return -1;
        if (stopping_) {
            errno = EBADF;
            return -1;
        }
        if (!state()) {
            errno = EIO;
            why = "lost the connection to the broker " + where(settings_.url);
            return -1;
        }
        if (state()->error != 0) {
            errno = state()->error;
            why = state()->why;
            follows_.erase(filter); // not asked for again on the next connection
            return -1;
        }
        return 0;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
            notify_all();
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

    std::optional<SeenBoard> board(const std::string &name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = boards_.find(name);
        if (it == boards_.end())
            return std::nullopt;
        return it->second;
    }

    std::map<std::string, SeenBoard> boards() {
        std::lock_guard<std::mutex> lock(mutex_);
        return boards_;
    }

    // The answer to one request line, or nothing with errno set and the reason in why.
    // correlation: the request's correlation data, when the caller has chosen it (a watch's).
    std::optional<std::string> request(Member &member, const std::string &board,
                                       const std::string &line, const Deadline &deadline,
                                       std::string &why,
                                       const std::string *correlation_given = nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto status = [&] {
            auto it = boards_.find(board);
            return it == boards_.end() ? BoardState::other : it->second.status;
        };
        // The broker must have this connection's subscriptions, and the board be online.
        bool ready = wait(member, lock, deadline, [&] {
            return stopping_ || (subscribed_ && status() != BoardState::other);
        });
        if (member.interrupts.is_cancelled())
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
        pending.board = board;
        pending.member = &member;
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
        bool over =
            wait(member, lock, deadline, [&] { return pending.answered || pending.error != 0; });
        int ended = errno; // ETIMEDOUT, ECANCELED or EINTR when not over
        pending_.erase(correlation);
        if (pending.mid)
            published_.erase(pending.mid);
        if (pending.answered)
            return pending.answer;
        // A late answer finds no request of its correlation, and is passed over.
        errno = pending.error ? pending.error : over ? ETIMEDOUT : ended;
        why = pending.why;
        if (errno == ETIMEDOUT && why.empty() && pending.mid) // it went: kq7d may have it
            why = unknown_outcome(line);
        return std::nullopt;
    }

    // Watches reading on board: kq7d's answer, or nothing with errno and why as request's. The
    // watch is known from before its request goes, so that no event of it is passed over.
    std::optional<std::string> watch(Member &member, const std::string &board,
                                     const std::string &reading, int period_ms,
                                     const Deadline &deadline, std::string &why) {
        std::string correlation;
        std::optional<Watched> before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            correlation = watch_correlation();
            auto it = member.watched.find(reading);
            if (it != member.watched.end())
                before = it->second;
            member.watched[reading] = {period_ms, correlation};
        }
        auto answer = request(member, board, kq7_protocol::watch_line(reading.c_str(), period_ms),
                              deadline, why, &correlation);
        if (!answer || kq7_protocol::is_error_answer(*answer)) {
            int e = errno;
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = member.watched.find(reading);
            if (it != member.watched.end() && it->second.correlation == correlation) {
                if (before)
                    it->second = *before;
                else
                    member.watched.erase(it);
            }
            errno = e;
        }
        return answer;
    }

    // Ends the watch of reading, or every watch for null: kq7d's answer, or nothing with errno.
    // Events already come stay for next_event.
    std::optional<std::string> unwatch(Member &member, const std::string &board,
                                       const char *reading, const Deadline &deadline,
                                       std::string &why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reading)
                member.watched.erase(reading);
            else
                member.watched.clear();
        }
        return request(member, board, kq7_protocol::unwatch_line(reading), deadline, why);
    }

    bool watching(Member &member) {
        std::lock_guard<std::mutex> lock(mutex_);
        return !member.watched.empty();
    }

    // The oldest event kept, waiting for one until the deadline: 0, or -1 with errno ETIMEDOUT, EIO
    // with why when the board is offline, ECANCELED or EINTR. A connection lost meanwhile is waited
    // through: once a new one is up, the watches are asked for again, and each reading is told
    // first as it is.
    int next_event(Member &member, const std::string &board, Event &event, const Deadline &deadline,
                   std::string &why) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto offline = [&] {
            auto it = boards_.find(board);
            return it != boards_.end() && it->second.status == BoardState::offline;
        };
        bool come = wait(member, lock, deadline,
                         [&] { return !member.events.empty() || offline() || stopping_; });
        if (member.events.take(event))
            return 0;
        if (come) {
            errno = EIO;
            why = board + " is offline";
        }
        return -1;
    }

  private:
    // A board's status followed after the first connection's: its subscription, then a marker
    // to this client's own topic that comes back after the retained status.
    struct Follow {
        Member *member = nullptr; // the one following it (one member a board), while it waits
        bool marked = false;
        int error = 0; // the broker refused the subscription
        std::string why;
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
    // interruptible board). The network thread's changes come as the count of the member's
    // eventfd: one of its callers waits at a time (BrokerLink's requests take turns), and it
    // drains the count.
    template <class Done>
    bool wait(Member &member, std::unique_lock<std::mutex> &lock, const Deadline &deadline,
              Done done) {
        while (!done()) {
            lock.unlock();
            int rc = member.interrupts.wait_for(member.wake_fd, POLLIN, deadline);
            int e = errno;
            if (rc == 0) {
                std::uint64_t count;
                // Emptied only: a wake-up that is not there (EAGAIN) is no fault.
                if (::read(member.wake_fd, &count, sizeof count) < 0)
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

    // Under mutex_: what the member waits for has changed.
    static void notify(const Member &member) {
        std::uint64_t one = 1;
        // An eventfd's counter only fails to take one more when it is full: a wake-up is due.
        if (::write(member.wake_fd, &one, sizeof one) < 0)
            one = 0;
    }
    // Under mutex_: what every member (and the network thread) waits for may have changed.
    void notify_all() {
        changed_.notify_all();
        for (const Member *member : members_)
            notify(*member);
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
    // only: the board back online, when only its watches are asked for anew.
    void ask_watches(mosquitto *m, bool anew, const std::string *only = nullptr) {
        struct Due {
            std::string board, reading;
            Watched watch;
        };
        std::vector<Due> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = Clock::now();
            if (!anew && (!subscribed_ || now - renewed_ < watch_renewal))
                return;
            renewed_ = now;
            for (Member *member : members_) {
                if (only && member->board != *only)
                    continue;
                for (auto &[reading, w] : member->watched) {
                    if (anew)
                        w.correlation = watch_correlation();
                    due.push_back({member->board, reading, w});
                }
            }
        }
        for (const Due &d : due)
            publish_watch(m, d.board, d.reading, d.watch);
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
    void take_event(const std::string &payload, const std::string &correlation) {
        std::string reading;
        long value = 0;
        if (!kq7_protocol::parse_event(payload, reading, value))
            return;
        for (Member *member : members_) {
            auto it = member->watched.find(reading);
            if (it != member->watched.end() && it->second.correlation == correlation) {
                member->events.keep({reading, value});
                notify(*member);
                return;
            }
        }
        // An event of a watch ended or asked for anew, or not ours.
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
        // Follows under way end with the connection (the next asks for those done, and for those
        // not yet sent); their callers are told it was lost.
        for (auto it = follows_.begin(); it != follows_.end();) {
            bool sent = std::find(queued_follows_.begin(), queued_follows_.end(), it->first) ==
                        queued_follows_.end();
            it = it->second.marked || !sent ? std::next(it) : follows_.erase(it);
        }
        following_.clear();
        early_subacks_.clear();
        follow_markers_.clear();
        queued_follows_.clear();
        follow_in_flight_ = false;
        notify_all();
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
            l.notify_all();
            return;
        }
        std::vector<std::string> topics = {l.reply_topic_, l.status_filter_};
        {
            std::lock_guard<std::mutex> lock(l.mutex_);
            for (const auto &[filter, follow] : l.follows_)
                topics.push_back(filter);
        }
        std::vector<char *> names;
        for (std::string &topic : topics)
            names.push_back(topic.data());
        int mid = 0;
        mosquitto_subscribe_multiple(m, &mid, static_cast<int>(names.size()), names.data(), qos, 0,
                                     nullptr);
        std::lock_guard<std::mutex> lock(l.mutex_);
        l.connection_subscription_ = mid; // its acknowledgement comes on this thread, later
        l.connection_topics_ = std::move(topics);
    }

    // Sends a marker to this client's own topic: it comes back after every retained status the
    // subscriptions before it brought. At QoS 1, the broker's acknowledgement says whether this
    // client may write there at all; a follow's, once that is known, goes at QoS 0.
    int publish_marker(mosquitto *m, const std::string &marker, int marker_qos = qos) {
        mosquitto_property *props = nullptr;
        kq7_mosquitto::add_correlation(&props, marker);
        int mid = 0;
        mosquitto_publish_v5(m, &mid, reply_topic_.c_str(), 0, nullptr, marker_qos, false, props);
        mosquitto_property_free_all(&props);
        return mid;
    }

    // Under mutex_ (held by lock, let go meanwhile): the follows queued go in one
    // subscription. One is under way at a time, and those queued meanwhile go together next:
    // a fleet's hundred boards make a few packets, not a hundred.
    void send_follows(std::unique_lock<std::mutex> &lock) {
        std::vector<std::string> batch = std::move(queued_follows_);
        queued_follows_.clear();
        if (batch.empty())
            return;
        follow_in_flight_ = true;
        std::vector<char *> names;
        for (std::string &filter : batch)
            names.push_back(filter.data());
        lock.unlock();
        int mid = 0;
        int rc;
        {
            std::lock_guard<std::mutex> hold(net_);
            rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()),
                                              names.data(), qos, 0, nullptr);
        }
        lock.lock();
        if (rc == MOSQ_ERR_NO_CONN) {
            // Between connections: the next one subscribes to them with its own.
            follow_in_flight_ = false;
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            follow_in_flight_ = false;
            for (const std::string &filter : batch)
                fail_follow(filter, EIO,
                            "cannot subscribe to " + filter + ": " + mosquitto_strerror(rc));
            return;
        }
        auto early = early_subacks_.find(mid);
        if (early == early_subacks_.end()) {
            following_[mid] = std::move(batch);
            return;
        }
        std::vector<int> granted = std::move(early->second);
        early_subacks_.erase(early);
        followed(lock, batch, granted);
    }

    // Under mutex_: the follow of filter fails.
    void fail_follow(const std::string &filter, int error, std::string why) {
        auto it = follows_.find(filter);
        if (it == follows_.end())
            return;
        it->second.error = error;
        it->second.why = std::move(why);
        if (it->second.member)
            notify(*it->second.member);
    }

    // Under mutex_ (held by lock): the broker answered a batch of follows with granted, one
    // each. The refused ones fail; a marker goes for the others, which their board's status
    // ends first when it has one; the follows queued meanwhile go next.
    void followed(std::unique_lock<std::mutex> &lock, const std::vector<std::string> &batch,
                  const std::vector<int> &granted) {
        std::string marker = "follow " + std::to_string(++follow_batches_);
        std::vector<std::string> &marked = follow_markers_[marker];
        for (std::size_t i = 0; i < batch.size(); ++i) {
            int reason = i < granted.size() ? granted[i] : MQTT_RC_UNSPECIFIED;
            if (reason < 0x80)
                marked.push_back(batch[i]);
            else
                fail_follow(batch[i], reason == MQTT_RC_NOT_AUTHORIZED ? EACCES : ECONNREFUSED,
                            "the broker refused the subscription to " + batch[i] + ": " +
                                kq7_mosquitto::reason_text(reason));
        }
        lock.unlock();
        {
            std::lock_guard<std::mutex> hold(net_);
            publish_marker(mosq_, marker, 0);
        }
        lock.lock();
        follow_in_flight_ = false;
        send_follows(lock);
    }

    // The subscriptions taken, a marker goes to this client's own topic: it comes back after
    // every retained status the subscription brought.
    static void on_subscribe(mosquitto *m, void *data, int mid, int count, const int *granted,
                             const mosquitto_property *) {
        Impl &l = of(data);
        std::unique_lock<std::mutex> lock(l.mutex_);
        if (mid != l.connection_subscription_) {
            std::vector<int> reasons(granted, granted + std::max(count, 0));
            auto it = l.following_.find(mid);
            if (it == l.following_.end()) {
                // Before its follows knew its id: they look here.
                l.early_subacks_[mid] = std::move(reasons);
                return;
            }
            std::vector<std::string> batch = std::move(it->second);
            l.following_.erase(it);
            l.followed(lock, batch, reasons);
            return;
        }
        for (int i = 0; i < count; ++i)
            if (granted[i] >= 0x80) {
                l.failure_ = granted[i] == MQTT_RC_NOT_AUTHORIZED ? EACCES : ECONNREFUSED;
                l.failure_why_ = "the broker refused the subscription to " +
                                 l.connection_topics_[static_cast<std::size_t>(i)] + ": " +
                                 kq7_mosquitto::reason_text(granted[i]);
                l.refused_ = true;
                l.notify_all();
                return;
            }
        l.subscribed_ = true;
        l.failure_ = 0;
        l.failure_why_.clear();
        std::string marker = "marker " + std::to_string(++l.connections_);
        lock.unlock();
        int marker_mid = l.publish_marker(m, marker);
        lock.lock();
        l.marker_mid_ = marker_mid; // its acknowledgement comes on this thread, after this returns
        l.notify_all();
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
                l.take_event(payload, correlation);
                return; // an event answers no request
            }
            if (correlation == "marker " + std::to_string(l.connections_)) {
                l.marked_ = true;
                for (const std::string &topic : l.connection_topics_) {
                    auto follow = l.follows_.find(topic); // subscribed with the connection
                    if (follow != l.follows_.end())
                        follow->second.marked = true;
                }
                l.notify_all();
            } else if (correlation.rfind("follow ", 0) == 0) {
                auto batch = l.follow_markers_.find(correlation);
                if (batch == l.follow_markers_.end())
                    return;
                for (const std::string &filter : batch->second) {
                    auto it = l.follows_.find(filter);
                    if (it == l.follows_.end())
                        continue;
                    it->second.marked = true;
                    if (it->second.member)
                        notify(*it->second.member);
                }
                l.follow_markers_.erase(batch);
            } else {
                auto it = l.pending_.find(correlation);
                if (it == l.pending_.end() || it->second->answered || it->second->error != 0)
                    return; // late, duplicated, or not ours
                it->second->answer = payload;
                it->second->answered = true;
                notify(*it->second->member);
            }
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
        bool back = seen.status == BoardState::online && before != l.boards_.end() &&
                    before->second.status == BoardState::offline;
        if (payload.empty()) {
            l.boards_.erase(name); // its retained status removed
        } else {
            l.boards_[name] = seen;
        }
        if (seen.status == BoardState::offline)
            for (auto &[correlation, pending] : l.pending_)
                if (pending->board == name && !pending->answered && pending->error == 0) {
                    pending->error = EIO;
                    pending->why = name + " went offline";
                }
        // Those of the board alone wait for its status: a fleet's statuses wake no other. A
        // follow is over once its board's status has come, before its marker.
        for (const Member *member : l.members_)
            if (member->board == name)
                notify(*member);
        auto follow = l.follows_.find(topic);
        if (follow != l.follows_.end())
            follow->second.marked = true;
        lock.unlock();
        if (back) // a kq7d started anew knows none of the watches
            l.ask_watches(m, true, &name);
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
                l.notify_all();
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
            notify(*p->second->member);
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
    std::set<Member *> members_;
    Clock::time_point renewed_;                  // when the watches were last asked for
    int connection_subscription_ = 0;            // the id of the current connection's subscriptions
    std::vector<std::string> connection_topics_; // and their topics, in order
    std::map<std::string, Follow> follows_;      // by filter
    std::vector<std::string> queued_follows_;    // to go in the next subscription
    bool follow_in_flight_ = false;              // a subscription of follows is under way
    std::map<int, std::vector<std::string>> following_; // its id -> its filters, until answered
    std::map<int, std::vector<int>> early_subacks_; // answers that came before their id was known
    unsigned follow_batches_ = 0;
    std::map<std::string, std::vector<std::string>> follow_markers_; // marker -> its filters
    int error_ = 0;
    std::string why_;
};

void BrokerSession::MemberLeaves::operator()(Member *member) const {
    if (member)
        member->session.leave(member);
}

BrokerSession::BrokerSession(BrokerSettings settings, std::string status_filter)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(status_filter))) {}
BrokerSession::~BrokerSession() = default;

BrokerSession::MemberHandle BrokerSession::join(const Interrupts &interrupts,
                                                const std::string &board) {
    return MemberHandle(impl_->join(interrupts, board));
}

int BrokerSession::open(Member &member) { return impl_->open(member); }
void BrokerSession::stop() { impl_->stop(); }
int BrokerSession::error() const { return impl_->error(); }
const std::string &BrokerSession::why() const { return impl_->why(); }
std::map<std::string, SeenBoard> BrokerSession::boards() { return impl_->boards(); }
std::optional<SeenBoard> BrokerSession::board(const std::string &name) {
    return impl_->board(name);
}

int BrokerSession::follow(Member &member, const std::string &board, const Deadline &deadline,
                          std::string &why) {
    return impl_->follow(member, board, deadline, why);
}

std::optional<std::string> BrokerSession::request(Member &member, const std::string &board,
                                                  const std::string &line, const Deadline &deadline,
                                                  std::string &why,
                                                  const std::string *correlation) {
    return impl_->request(member, board, line, deadline, why, correlation);
}

std::optional<std::string> BrokerSession::watch(Member &member, const std::string &board,
                                                const std::string &reading, int period_ms,
                                                const Deadline &deadline, std::string &why) {
    return impl_->watch(member, board, reading, period_ms, deadline, why);
}

std::optional<std::string> BrokerSession::unwatch(Member &member, const std::string &board,
                                                  const char *reading, const Deadline &deadline,
                                                  std::string &why) {
    return impl_->unwatch(member, board, reading, deadline, why);
}

bool BrokerSession::watching(Member &member) { return impl_->watching(member); }

int BrokerSession::next_event(Member &member, const std::string &board, Event &event,
                              const Deadline &deadline, std::string &why) {
    return impl_->next_event(member, board, event, deadline, why);
}

} // namespace kq7_detail
