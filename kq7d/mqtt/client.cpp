// SPDX-License-Identifier: MIT
#include "client.h"

#include "caller_deadline.h"
#include "daemon_protocol.h"
#include "log.h"
#include "mosquitto_basics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <stdexcept>

namespace kq7d::mqtt {

namespace {

constexpr int qos = 1; // the will and the status: at least once
// Requests are taken at QoS 0. The session ends with each connection (a clean start), so QoS 1
// would add nothing that TCP does not give within a connection; and mosquitto 2.0 counts each
// message it drops as larger than the maximum packet size against the client's window of QoS 1
// messages in flight and never gives it back: 20 of them, and no request would arrive again.
constexpr int request_qos = 0;
constexpr int keepalive = 30; // seconds; a dead broker is noticed within 1.5 of them
// What publish_unless_behind lets wait to be sent.
constexpr std::size_t unsent_limit = 1 << 20;

// The broker closed the connection, as it does for a client whose id another has taken:
// MQTT 5's reason, or a connection that ended without one (not a keepalive that ran out).
bool is_closed_by_broker(int rc, int error) {
    return rc == MQTT_RC_SESSION_TAKEN_OVER || rc == MOSQ_ERR_CONN_LOST ||
           (rc == MOSQ_ERR_ERRNO && (error == EPIPE || error == ECONNRESET));
}

std::string where(const BrokerUrl &url) { return kq7_mosquitto::where(url.host, url.port); }

void check(int rc, const char *what) {
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

} // namespace

struct Client::Callbacks {
    static void connected(mosquitto *, void *data, int rc, int, const mosquitto_property *) {
        auto *self = static_cast<Client *>(data);
        if (rc != 0) {
            // Refused (bad password, not authorised, ...): said once, however often retried.
            if (rc != self->last_refusal_)
                kq7d::log("mqtt: " + where(self->settings_.url) +
                          " refused the connection: " + kq7_mosquitto::reason_text(rc));
            self->last_refusal_ = rc;
            return;
        }
        self->last_refusal_ = 0;
        self->last_error_.clear();
        self->attempt_errors_.clear();
        self->forget_unsent();
        ++self->connections_;
        self->connected_at_ = std::chrono::steady_clock::now();
        self->connected_ = true;
        kq7d::log("mqtt: connected to " + where(self->settings_.url));
        if (self->on_connect_)
            self->on_connect_();
    }

    static void disconnected(mosquitto *, void *data, int rc, const mosquitto_property *) {
        auto *self = static_cast<Client *>(data);
        // Also called for each attempt that fails before it connects: those the loop reports.
        bool was_connected = self->connected_.exchange(false);
        self->loss_logged_ = rc != 0 && was_connected;
        if (was_connected && is_closed_by_broker(rc, errno)) {
            self->closed_by_broker(rc);
            return;
        }
        if (self->loss_logged_)
            kq7d::log("mqtt: lost the connection to " + where(self->settings_.url) + " (" +
                      mosquitto_strerror(rc) + "); reconnecting");
    }

    static void subscribed(mosquitto *, void *data, int mid, int, const int *,
                           const mosquitto_property *) {
        auto *self = static_cast<Client *>(data);
        if (self->on_subscribed_)
            self->on_subscribed_(mid);
    }

    static void published(mosquitto *, void *data, int mid, int, const mosquitto_property *) {
        static_cast<Client *>(data)->sent(mid);
    }

    // libmosquitto's own errors (a TLS handshake that fails, ...): the reason of the attempt
    // under way, which the loop logs with the attempt's failure, in its one line.
    static void logged(mosquitto *, void *data, int level, const char *text) {
        auto *self = static_cast<Client *>(data);
        if (!(level & MOSQ_LOG_ERR) || self->connected_)
            return;
        if (!self->attempt_errors_.empty())
            self->attempt_errors_ += "; ";
        self->attempt_errors_ += text;
    }

    static void received(mosquitto *, void *data, const mosquitto_message *m,
                         const mosquitto_property *props) {
        auto *self = static_cast<Client *>(data);
        Message message;
        message.topic = m->topic;
        message.retained = m->retain;
        if (m->payloadlen > 0)
            message.payload.assign(static_cast<const char *>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
        char *response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            message.response_topic = response;
            free(response);
        }
        message.correlation = kq7_mosquitto::correlation_of(props);
        message.received = std::chrono::steady_clock::now();
        message.received_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
            message.expires = message.received + std::chrono::seconds(expiry);
        for (const auto &[name, value] : kq7_mosquitto::user_properties_of(props)) {
            if (name == kq7wire::timeout_property)
                message.timeout_ms = milliseconds_of(value);
            else if (name == kq7wire::sent_property)
                message.sent_ms = milliseconds_of(value);
        }
        if (self->on_message_)
            self->on_message_(message);
    }
};

Client::Client(const ClientSettings &settings) : settings_(settings) {
    kq7_mosquitto::library_init();
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (!mosq_)
        throw std::runtime_error("cannot make an MQTT client");
    try {
        kq7_mosquitto::ClientOptions options;
        options.user = settings_.user;
        options.password = settings_.password;
        options.tls = settings_.url.tls;
        options.cafile = settings_.cafile;
        if (auto refused = kq7_mosquitto::set_up_client(mosq_, options))
            throw std::runtime_error(*refused);
        mosquitto_property *will = nullptr;
        for (const auto &[key, value] : settings_.will_properties)
            mosquitto_property_add_string_pair(&will, MQTT_PROP_USER_PROPERTY, key.c_str(),
                                               value.c_str());
        // On success the will keeps its properties: libmosquitto frees them with the client.
        int will_rc = mosquitto_will_set_v5(mosq_, settings_.will_topic.c_str(),
                                            static_cast<int>(settings_.will_payload.size()),
                                            settings_.will_payload.data(), qos, true, will);
        if (will_rc != MOSQ_ERR_SUCCESS)
            mosquitto_property_free_all(&will);
        check(will_rc, "last will");
    } catch (...) {
        mosquitto_destroy(mosq_);
        throw;
    }
    mosquitto_connect_v5_callback_set(mosq_, Callbacks::connected);
    mosquitto_disconnect_v5_callback_set(mosq_, Callbacks::disconnected);
    mosquitto_message_v5_callback_set(mosq_, Callbacks::received);
    mosquitto_publish_v5_callback_set(mosq_, Callbacks::published);
    mosquitto_subscribe_v5_callback_set(mosq_, Callbacks::subscribed);
    mosquitto_log_callback_set(mosq_, Callbacks::logged);
}

Client::~Client() {
    stop();
    mosquitto_destroy(mosq_);
}

void Client::start() { thread_ = std::thread(&Client::run, this); }

// libmosquitto's own loop gives up for good on some failures (a name that does not resolve, a
// failed TLS handshake) that a Pi meets at boot or a broker mends later; this one keeps trying,
// 1 s after a failure and then longer and longer, up to 30 s.
void Client::run() {
    using namespace std::chrono_literals;
    auto delay = 1s;
    bool leaving = false; // the will's disconnect has been sent
    auto leave_by = std::chrono::steady_clock::now();
    int rc = connect();
    for (;;) {
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop(mosq_, 100, 1); // reads, writes, keeps the connection alive
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            if (rc != MOSQ_ERR_SUCCESS || !connected_ ||
                (leaving && std::chrono::steady_clock::now() > leave_by))
                return;
            if (!leaving) {
                // Reason 4: disconnect with the will message, so that "offline" is published now.
                mosquitto_disconnect_v5(mosq_, 4, nullptr);
                leaving = true;
                leave_by = std::chrono::steady_clock::now() + 2s;
            }
            continue;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            if (connected_)
                delay = 1s;
            continue;
        }
        if (takeover_delay_.count() != 0) {
            delay = takeover_delay_;
            takeover_delay_ = std::chrono::seconds(0);
        }
        // One line, said once until the next connection, however often it is repeated: what
        // libmosquitto said of the attempt (the TLS handshake's error) or else its result.
        std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        if (!attempt_errors_.empty())
            why = attempt_errors_;
        attempt_errors_.clear();
        if (!why.empty() && why.back() == '.')
            why.pop_back(); // libmosquitto's sentences, in a line of the log
        if (loss_logged_) { // the loss itself was the news
            loss_logged_ = false;
            last_error_ = why;
        } else if (!connected_ && last_error_ != why && last_refusal_ == 0) {
            last_error_ = why;
            kq7d::log("mqtt: " + where(settings_.url) + ": " + why + "; retrying");
        }
        if (!pause(delay))
            return;
        delay = std::min(delay * 2, std::chrono::seconds(30));
        rc = mosquitto_reconnect_async(mosq_);
    }
}

// libmosquitto has no asynchronous connect that takes MQTT 5 properties: the first attempt is
// mosquitto_connect_bind_v5's, whose TCP handshake is waited for, as the name's lookup is in
// every attempt (so stop() waits for it too: for a host that drops it, until the kernel gives
// up). libmosquitto keeps the properties and sends them again on every reconnection, the
// asynchronous ones included.
int Client::connect() {
    mosquitto_property *props = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    if (settings_.maximum_packet_size)
        rc = mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          settings_.maximum_packet_size);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                       keepalive, nullptr, props);
    int error = errno; // the reason of MOSQ_ERR_ERRNO, kept through the free
    mosquitto_property_free_all(&props);
    errno = error;
    return rc;
}

bool Client::pause(std::chrono::seconds delay) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void Client::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// The broker closed the connection: said, with what the likely reason is, and the next attempt
// put off when it is the takeover of the id by another client (see TakeoverBackoff).
void Client::closed_by_broker(int rc) {
    const std::string error = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    auto lasted = std::chrono::steady_clock::now() - connected_at_;
    bool said = rc == MQTT_RC_SESSION_TAKEN_OVER;
    takeover_delay_ = takeovers_.closed(lasted, said);
    const std::string who = "another client connected with the id " + settings_.client_id;
    const std::string why = " (a second kq7d of this name, or someone using its id)";
    if (takeover_delay_.count() == 0) {
        kq7d::log("mqtt: lost the connection to " + where(settings_.url) + " (" + error +
                  "): the broker closed it (it stopped, or " + who + "); reconnecting");
        return;
    }
    std::string what = said ? "closed the connection: " + who + why
                            : "closed the connection again soon after it was made (" +
                                  std::to_string(takeovers_.in_a_row()) +
                                  " times in a row): " + who + "?" + why;
    kq7d::log("mqtt: " + where(settings_.url) + " " + what + "; reconnecting in " +
              std::to_string(takeover_delay_.count()) +
              " s rather than take the id back at once (a broker that ties client ids to users "
              "stops this: see doc/kq7d.md)");
}

int Client::subscribe(const std::string &topic, Wanted wanted) {
    if (!connected_)
        return -1;
    int options = 0;
    if (!wanted.retained)
        options |= MQTT_SUB_OPT_SEND_RETAIN_NEVER;
    if (!wanted.own)
        options |= MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED;
    int mid = -1;
    if (mosquitto_subscribe_v5(mosq_, &mid, topic.c_str(), request_qos, options, nullptr) !=
        MOSQ_ERR_SUCCESS)
        return -1;
    return mid;
}

void Client::unsubscribe(const std::string &topic) {
    if (connected_)
        mosquitto_unsubscribe_v5(mosq_, nullptr, topic.c_str(), nullptr);
}

void Client::publish(const std::string &topic, const std::string &payload, bool retain,
                     const std::string &correlation, bool acknowledged,
                     const UserProperties &properties) {
    send(topic, payload, retain, correlation, acknowledged ? qos : 0, false, properties);
}

bool Client::publish_unless_behind(const std::string &topic, const std::string &payload,
                                   const std::string &correlation) {
    return send(topic, payload, false, correlation, 0, true, {});
}

bool Client::send(const std::string &topic, const std::string &payload, bool retain,
                  const std::string &correlation, int qos, bool droppable,
                  const UserProperties &properties) {
    if (!connected_)
        return false;
    std::size_t bytes = topic.size() + payload.size() + correlation.size();
    for (const auto &[key, value] : properties)
        bytes += key.size() + value.size();
    if (droppable) {
        std::lock_guard<std::mutex> lock(unsent_mutex_);
        if (unsent_bytes_ + bytes > unsent_limit)
            return false;
    }
    mosquitto_property *props = nullptr;
    for (const auto &[key, value] : properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, key.c_str(),
                                           value.c_str());
    if (!correlation.empty())
        kq7_mosquitto::add_correlation(&props, correlation);
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS)
        return false;
    // Counted after the publication, whose sending (on the client's thread) may come first:
    // libmosquitto is not called with unsent_mutex_ held.
    std::lock_guard<std::mutex> lock(unsent_mutex_);
    if (sent_early_.erase(mid) == 0) {
        unsent_[mid] += bytes;
        unsent_bytes_ += bytes;
    }
    return true;
}

void Client::sent(int mid) {
    std::lock_guard<std::mutex> lock(unsent_mutex_);
    auto at = unsent_.find(mid);
    if (at == unsent_.end()) {
        sent_early_.insert(mid);
        return;
    }
    unsent_bytes_ -= at->second;
    unsent_.erase(at);
}

void Client::forget_unsent() {
    std::lock_guard<std::mutex> lock(unsent_mutex_);
    unsent_.clear();
    sent_early_.clear();
    unsent_bytes_ = 0;
}

} // namespace kq7d::mqtt
