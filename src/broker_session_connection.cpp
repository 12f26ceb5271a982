// SPDX-License-Identifier: MIT
// The broker session's one connection, shared by every board a process reaches on that broker as
// one user, and its network thread: connecting, subscribing, the markers that tell when the
// retained statuses have all come, a new client after each loss, and libmosquitto's callbacks,
// which hand each message to the part of the session it is for.
#include "broker_session_impl.h"

#include "daemon_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mqtt_protocol.h>

namespace kq7_detail {

// Connects and waits until every retained status matching the filter has come: 0, or an
// errno with why() set.
int BrokerSession::Impl::open(Member &member) {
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

void BrokerSession::Impl::stop() {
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

mosquitto *BrokerSession::Impl::make_client() {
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
int BrokerSession::Impl::connect(mosquitto *m) {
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

// The network thread: libmosquitto's loop, and a new client after each loss.
void BrokerSession::Impl::run() {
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

// Every request waiting fails: its answer, if it comes, goes to a connection that is gone.
void BrokerSession::Impl::lost(const std::string &why) {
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

void BrokerSession::Impl::on_connect(mosquitto *m, void *data, int rc, int,
                                     const mosquitto_property *) {
    Impl &l = of(data);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(l.mutex_);
        bool credentials = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
                           rc == 4 || rc == 5;
        l.failure_ = credentials ? EACCES : ECONNREFUSED;
        l.failure_why_ =
            where(l.settings_.url) + " refused the connection: " + kq7_mosquitto::reason_text(rc);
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

// The subscriptions taken, a marker goes to this client's own topic: it comes back after
// every retained status the subscription brought.
void BrokerSession::Impl::on_subscribe(mosquitto *m, void *data, int mid, int count,
                                       const int *granted, const mosquitto_property *) {
    Impl &l = of(data);
    std::unique_lock<std::mutex> lock(l.mutex_);
    if (mid != l.connection_subscription_) {
        l.follows_subscribed(lock, mid, std::vector<int>(granted, granted + std::max(count, 0)));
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

void BrokerSession::Impl::on_message(mosquitto *m, void *data, const mosquitto_message *msg,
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
        if (kq7wire::kind_of(payload) == kq7wire::LineKind::event) {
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
        } else if (correlation.rfind("check ", 0) == 0) {
            l.take_check_marker(correlation);
        } else if (correlation.rfind("follow ", 0) == 0) {
            l.take_follow_marker(correlation);
        } else {
            l.take_answer(correlation, payload);
        }
        return;
    }
    l.take_status(m, topic, payload, props); // kq7/NAME/status
}

void BrokerSession::Impl::on_disconnect(mosquitto *, void *data, int, const mosquitto_property *) {
    of(data).lost("lost the connection to the broker " + where(of(data).settings_.url));
}

void BrokerSession::Impl::on_log(mosquitto *, void *data, int level, const char *text) {
    if (!(level & MOSQ_LOG_ERR))
        return;
    Impl &l = of(data);
    std::lock_guard<std::mutex> lock(l.mutex_);
    if (l.logged_error_.empty())
        l.logged_error_ = text;
}

// Sends a marker to this client's own topic: it comes back after every retained status the
// subscriptions before it brought. At QoS 1, the broker's acknowledgement says whether this
// client may write there at all; a follow's, once that is known, goes at QoS 0. Its message
// id, or 0 when it could not be sent.
int BrokerSession::Impl::publish_marker(mosquitto *m, const std::string &marker, int marker_qos) {
    mosquitto_property *props = nullptr;
    kq7_mosquitto::add_correlation(&props, marker);
    int mid = 0;
    int rc =
        mosquitto_publish_v5(m, &mid, reply_topic_.c_str(), 0, nullptr, marker_qos, false, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS ? mid : 0;
}

} // namespace kq7_detail
