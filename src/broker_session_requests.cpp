// SPDX-License-Identifier: MIT
// One board's requests through the broker session: each published to kq7/NAME/command as an
// MQTT 5 request with this client's response topic, correlation data and the caller's
// deadline, and its answer or refusal matched back to its waiting caller by correlation.
#include "broker_session_impl.h"

#include "daemon_protocol.h"
#include "unknown_outcome.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kq7_detail {

namespace {

// The sender's wall clock, for kq7d to count the time a request spent on the way.
long long wall_clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

// The answer to one request line, or nothing with errno set and the reason in why.
// correlation: the request's correlation data, when the caller has chosen it (a watch's).
std::optional<std::string> BrokerSession::Impl::request(Member &member, const std::string &board,
                                                        const std::string &line,
                                                        const Deadline &deadline, std::string &why,
                                                        const std::string *correlation_given) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto status = [&] {
        auto it = boards_.find(board);
        return it == boards_.end() ? BoardState::other : it->second.status;
    };
    // The broker must have this connection's subscriptions, and the board be online.
    bool ready = wait(member, lock, deadline,
                      [&] { return stopping_ || (subscribed_ && status() != BoardState::other); });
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
    // A board last heard offline is so only once every status the broker had for this
    // connection has come (offline_still): a caller that saw it online again on a connection of
    // its own is not told it is offline while that status is on its way here.
    if (status() == BoardState::offline && offline_still(member, lock, deadline, board) < 0)
        return std::nullopt;
    if (status() == BoardState::offline) {
        errno = EIO;
        why = board + " is offline";
        return std::nullopt;
    }

    std::string correlation =
        correlation_given ? *correlation_given : correlation_prefix_ + std::to_string(++requests_);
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

// A request that waits in a broker (one whose bridge to kq7d's broker is down, say) expires
// no later than its caller gives up on it, and kq7d drops one that expired before its turn:
// so a request that failed with ETIMEDOUT does not run after the caller's next ones. The
// expiry counts in whole seconds, and from when kq7d reads the request: the caller's time
// left in ms, and the wall clock now, let kq7d answer within what is left of it. Whole seconds
// rounded up: the broker must not drop a request its caller still waits for.
int BrokerSession::Impl::publish(const std::string &topic, const std::string &payload,
                                 const std::string &correlation, const Deadline &deadline,
                                 int *mid) {
    mosquitto_property *props = nullptr;
    if (deadline.bounded) {
        int left_ms = std::max(1, deadline.left());
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>((left_ms + 999) / 1000));
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                           kq7wire::timeout_property,
                                           std::to_string(left_ms).c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, kq7wire::sent_property,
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

void BrokerSession::Impl::refuse(Pending &p, int reason) {
    if (p.answered || p.error != 0)
        return;
    p.error = reason == MQTT_RC_NOT_AUTHORIZED ? EACCES : EIO;
    p.why = "the broker refused the request: " + kq7_mosquitto::reason_text(reason);
}

// A request's acknowledgement has come, and its answer follows. A broker that keeps Nagle's
// algorithm on (mosquitto's default) holds the answer back until this acknowledgement is
// itself acknowledged, which the kernel would delay by some 40 ms: it is sent now.
void BrokerSession::Impl::on_publish(mosquitto *m, void *data, int mid, int reason,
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

// Under mutex_: an answer on this client's topic, for the request of its correlation.
void BrokerSession::Impl::take_answer(const std::string &correlation, const std::string &payload) {
    auto it = pending_.find(correlation);
    if (it == pending_.end() || it->second->answered || it->second->error != 0)
        return; // late, duplicated, or not ours
    it->second->answer = payload;
    it->second->answered = true;
    notify(*it->second->member);
}

// Under mutex_: the board has gone offline; its requests waiting can no longer be answered.
void BrokerSession::Impl::went_offline(const std::string &name) {
    for (auto &[correlation, pending] : pending_)
        if (pending->board == name && !pending->answered && pending->error == 0) {
            pending->error = EIO;
            pending->why = name + " went offline";
        }
}

} // namespace kq7_detail
