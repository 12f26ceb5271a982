// SPDX-License-Identifier: MIT
// The broker session's inside, private to its files: one class, whose work is divided among
// files by job, so that each can be read alone: broker_session.cpp (its face, its members and
// what they are told), broker_session_connection.cpp (the shared connection and its network
// thread), broker_session_requests.cpp (one board's requests and their answers, by
// correlation), broker_session_watches.cpp (the watches, their renewals and events) and
// broker_session_statuses.cpp (the boards' retained statuses, and those followed later).
#pragma once

#include "board_url.h"
#include "broker_session.h"
#include "mosquitto_basics.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kq7_detail {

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
    static constexpr int qos = 1; // requests and subscriptions: a refusal comes back as a reason
    static constexpr int keepalive_s = 30; // a broker gone quiet is noticed within 1.5 of it
    static constexpr std::chrono::milliseconds first_retry{250};
    static constexpr std::chrono::milliseconds longest_retry{2000};
    // kq7d keeps a watch through the broker for 30 s unless it is asked for again: it is, well
    // within that, so that only a caller that has gone loses its watches.
    static constexpr std::chrono::seconds watch_renewal{10};

    Impl(BrokerSettings s, std::string status_filter);
    ~Impl();
    Member *join(const Interrupts &interrupts, const std::string &board);
    void leave(Member *member);
    std::optional<SeenBoard> board(const std::string &name);
    std::map<std::string, SeenBoard> boards();
    int error() const { return error_; }
    const std::string &why() const { return why_; }

    // broker_session_connection.cpp
    int open(Member &member);
    void stop();

    // broker_session_requests.cpp
    std::optional<std::string> request(Member &member, const std::string &board,
                                       const std::string &line, const Deadline &deadline,
                                       std::string &why,
                                       const std::string *correlation_given = nullptr);

    // broker_session_watches.cpp
    std::optional<std::string> watch(Member &member, const std::string &board,
                                     const std::string &reading, int period_ms,
                                     const Deadline &deadline, std::string &why);
    std::optional<std::string> unwatch(Member &member, const std::string &board,
                                       const char *reading, const Deadline &deadline,
                                       std::string &why);
    bool watching(Member &member);
    int next_event(Member &member, const std::string &board, Event &event, const Deadline &deadline,
                   std::string &why);
    int offline_still(Member &member, std::unique_lock<std::mutex> &lock, const Deadline &deadline,
                      const std::string &board);
    void take_check_marker(const std::string &correlation);

    // broker_session_statuses.cpp
    int follow(Member &member, const std::string &board, const Deadline &deadline,
               std::string &why);

  private:
    // A request waiting for its answer: the answer, or the error that ended the wait without one.
    struct Pending {
        std::string board;
        Member *member = nullptr; // whose wait it is
        bool answered = false;
        int error = 0;
        std::string why;
        std::string answer;
        int mid = 0;
    };

    // A board's status followed after the first connection's: its subscription, then a marker
    // to this client's own topic that comes back after the retained status.
    struct Follow {
        Member *member = nullptr; // the one following it (one member a board), while it waits
        bool marked = false;
        int error = 0; // the broker refused the subscription
        std::string why;
    };

    static std::string where(const BoardUrl &url) {
        return kq7_mosquitto::where(url.host, url.port);
    }
    std::string command_topic(const std::string &board) const {
        return "kq7/" + board + "/command";
    }
    void set(int e, std::string why) {
        error_ = e;
        why_ = std::move(why);
    }
    static Impl &of(void *data) { return *static_cast<Impl *>(data); }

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
    void notify_all();

    // broker_session_connection.cpp
    mosquitto *make_client();
    int connect(mosquitto *m);
    void run();
    void lost(const std::string &why);
    int publish_marker(mosquitto *m, const std::string &marker, int marker_qos = qos);
    static void on_connect(mosquitto *m, void *data, int rc, int, const mosquitto_property *);
    static void on_subscribe(mosquitto *m, void *data, int mid, int count, const int *granted,
                             const mosquitto_property *);
    static void on_message(mosquitto *m, void *data, const mosquitto_message *msg,
                           const mosquitto_property *props);
    static void on_disconnect(mosquitto *, void *data, int, const mosquitto_property *);
    static void on_log(mosquitto *, void *data, int level, const char *text);

    // broker_session_requests.cpp
    int publish(const std::string &topic, const std::string &payload,
                const std::string &correlation, const Deadline &deadline, int *mid);
    void refuse(Pending &p, int reason);
    void take_answer(const std::string &correlation, const std::string &payload);
    void went_offline(const std::string &name);
    static void on_publish(mosquitto *m, void *data, int mid, int reason,
                           const mosquitto_property *);

    // broker_session_watches.cpp
    std::string watch_correlation();
    void ask_watches(mosquitto *m, bool anew, const std::string *only = nullptr);
    void publish_watch(mosquitto *m, const std::string &board, const std::string &reading,
                       const Watched &w);
    void take_event(const std::string &payload, const std::string &correlation);

    // broker_session_statuses.cpp
    void follows_subscribed(std::unique_lock<std::mutex> &lock, int mid, std::vector<int> reasons);
    void take_follow_marker(const std::string &correlation);
    void take_status(mosquitto *m, const std::string &topic, const std::string &payload,
                     const mosquitto_property *props);
    void send_follows(std::unique_lock<std::mutex> &lock);
    void fail_follow(const std::string &filter, int error, std::string why);
    void followed(std::unique_lock<std::mutex> &lock, const std::vector<std::string> &batch,
                  const std::vector<int> &granted);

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
    unsigned checks_sent_ = 0;
    std::map<std::string, Member *> checks_; // offline_still's markers not yet back -> their member
    int error_ = 0;
    std::string why_;
};

} // namespace kq7_detail
