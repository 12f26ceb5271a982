#include "client.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <stdexcept>

namespace kq7d::mqtt {

namespace {

constexpr int qos = 1;        // requests, the will and the status: at least once
constexpr int keepalive = 30; // seconds; a dead broker is noticed within 1.5 of them

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string where(const BrokerUrl &url) {
    bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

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
                          " refused the connection: " + mosquitto_reason_string(rc));
            self->last_refusal_ = rc;
            return;
        }
        self->last_refusal_ = 0;
        self->last_error_.clear();
        ++self->connections_;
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
        if (self->loss_logged_)
            kq7d::log("mqtt: lost the connection to " + where(self->settings_.url) + " (" +
                      mosquitto_strerror(rc) + "); reconnecting");
    }

    // libmosquitto's own errors (a TLS handshake that fails, ...): each said once until the
    // next connection, however often the attempt is repeated.
    static void logged(mosquitto *, void *data, int level, const char *text) {
        auto *self = static_cast<Client *>(data);
        if (!(level & MOSQ_LOG_ERR) || self->connected_ || self->last_error_ == text)
            return;
        self->last_error_ = text;
        kq7d::log("mqtt: " + where(self->settings_.url) + ": " + text);
    }

    static void received(mosquitto *, void *data, const mosquitto_message *m,
                         const mosquitto_property *props) {
        auto *self = static_cast<Client *>(data);
        Message message;
        message.topic = m->topic;
        if (m->payloadlen > 0)
            message.payload.assign(static_cast<const char *>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
        char *response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            message.response_topic = response;
            free(response);
        }
        void *correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                           false)) {
            message.correlation.assign(static_cast<const char *>(correlation), length);
            free(correlation);
        }
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
            message.expires = std::chrono::steady_clock::now() + std::chrono::seconds(expiry);
        if (self->on_message_)
            self->on_message_(message);
    }
};

Client::Client(const ClientSettings &settings) : settings_(settings) {
    library_init();
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (!mosq_)
        throw std::runtime_error("cannot make an MQTT client");
    try {
        check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "MQTT 5");
        // Requests and answers are small and wanted at once: no waiting to fill a segment.
        check(mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
        if (!settings_.user.empty())
            check(mosquitto_username_pw_set(
                      mosq_, settings_.user.c_str(),
                      settings_.password.empty() ? nullptr : settings_.password.c_str()),
                  "user");
        if (settings_.url.tls)
            check(mosquitto_tls_set(mosq_,
                                    settings_.cafile.empty() ? nullptr : settings_.cafile.c_str(),
                                    settings_.cafile.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                    nullptr, nullptr),
                  "TLS");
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
        check(mosquitto_threaded_set(mosq_, true), "threads");
    } catch (...) {
        mosquitto_destroy(mosq_);
        throw;
    }
    mosquitto_connect_v5_callback_set(mosq_, Callbacks::connected);
    mosquitto_disconnect_v5_callback_set(mosq_, Callbacks::disconnected);
    mosquitto_message_v5_callback_set(mosq_, Callbacks::received);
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
    int rc = mosquitto_connect_bind_async(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                          keepalive, nullptr);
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
        // Said once until the next connection, however often it is repeated.
        std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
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

void Client::subscribe(const std::string &topic) {
    if (!connected_)
        return;
    mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), qos, 0, nullptr);
}

void Client::publish(const std::string &topic, const std::string &payload, bool retain,
                     const std::string &correlation, bool acknowledged,
                     const UserProperties &properties) {
    if (!connected_)
        return;
    mosquitto_property *props = nullptr;
    for (const auto &[key, value] : properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, key.c_str(),
                                           value.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), acknowledged ? qos : 0, retain, props);
    mosquitto_property_free_all(&props);
}

} // namespace kq7d::mqtt
