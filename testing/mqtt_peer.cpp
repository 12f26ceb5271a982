// SPDX-License-Identifier: MIT
#include "mqtt_peer.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdexcept>

MqttPeer::MqttPeer(int port, std::vector<std::string> topics, const std::string &user,
                   const std::string &password, const std::string &cafile) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (!cafile.empty())
        mosquitto_tls_set(mosq_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_message_v5_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m,
                                                const mosquitto_property *props) {
        auto *p = static_cast<MqttPeer *>(self);
        Received r;
        r.topic = m->topic;
        r.payload.assign(static_cast<const char *>(m->payload),
                         static_cast<std::size_t>(m->payloadlen));
        r.retained = m->retain;
        void *data = nullptr;
        uint16_t size = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &size,
                                           false)) {
            r.correlation.assign(static_cast<const char *>(data), size);
            free(data);
        }
        char *response = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
            r.response_topic = response;
            free(response);
        }
        const mosquitto_property *at = props;
        for (bool first = true;; first = false) {
            char *key = nullptr, *value = nullptr;
            at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &key, &value,
                                                     !first);
            if (!at)
                break;
            r.user_properties[key] = value;
            free(key);
            free(value);
        }
        std::lock_guard<std::mutex> lock(p->mutex_);
        p->received_.push_back(r);
        p->changed_.notify_all();
    });
    mosquitto_subscribe_callback_set(
        mosq_, [](mosquitto *, void *self, int, int, const int *) { acknowledge(self); });
    mosquitto_publish_callback_set(mosq_, [](mosquitto *, void *self, int) { acknowledge(self); });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the test's MQTT client cannot connect");
    mosquitto_loop_start(mosq_);
    std::unique_lock<std::mutex> lock(mutex_);
    int expected = acknowledged_ + static_cast<int>(topics.size());
    lock.unlock();
    for (const std::string &topic : topics)
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 1, 0, nullptr);
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return acknowledged_ >= expected; }))
        throw std::runtime_error("the broker did not acknowledge the test's subscriptions");
}

void MqttPeer::acknowledge(void *self) {
    auto *p = static_cast<MqttPeer *>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    ++p->acknowledged_;
    p->changed_.notify_all();
}

MqttPeer::~MqttPeer() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void MqttPeer::publish(const std::string &topic, const std::string &payload,
                       const std::string &response_topic, const std::string &correlation,
                       unsigned expiry_s, const UserProperties &properties) {
    publish_many(1, topic, payload, response_topic, correlation, expiry_s, properties);
}

void MqttPeer::publish_many(int times, const std::string &topic, const std::string &payload,
                            const std::string &response_topic, const std::string &correlation,
                            unsigned expiry_s, const UserProperties &properties) {
    mosquitto_property *props = nullptr;
    for (const auto &[name, value] : properties)
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
    if (expiry_s)
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry_s);
    if (!response_topic.empty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response_topic.c_str());
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    std::unique_lock<std::mutex> lock(mutex_);
    int expected = acknowledged_ + times;
    lock.unlock();
    int rc = MOSQ_ERR_SUCCESS;
    for (int i = 0; i < times && rc == MOSQ_ERR_SUCCESS; ++i)
        rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the test's MQTT client cannot publish");
    lock.lock();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return acknowledged_ >= expected; });
}

std::optional<Received> MqttPeer::wait_for(std::function<bool(const Received &)> match,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Received> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const Received &r : received_)
            if (match(r)) {
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<Received> MqttPeer::wait_for(const std::string &topic, const std::string &payload,
                                           std::chrono::milliseconds timeout) {
    return wait_for([&](const Received &r) { return r.topic == topic && r.payload == payload; },
                    timeout);
}

std::vector<Received> MqttPeer::wait_until(const std::string &topic,
                                           std::function<bool(const std::vector<Received> &)> done,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<Received> found;
    changed_.wait_for(lock, timeout, [&] {
        found.clear();
        for (const Received &r : received_)
            if (r.topic == topic)
                found.push_back(r);
        return done(found);
    });
    return found;
}

std::vector<Received> MqttPeer::on(const std::string &topic) {
    return wait_until(
        topic, [](const std::vector<Received> &) { return true; }, std::chrono::milliseconds(0));
}
