// SPDX-License-Identifier: MIT
// The test's own MQTT client (libmosquitto, MQTT 5): it publishes requests as a user's client
// would and keeps every message it receives, for the test to wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

struct Received {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;
    std::string response_topic;                         // "" when the sender set none
    std::map<std::string, std::string> user_properties; // MQTT 5's, by key
};

using UserProperties = std::vector<std::pair<std::string, std::string>>;

class MqttPeer {
  public:
    // Connects and subscribes to each topic (waiting for the broker's acknowledgement); throws
    // std::runtime_error when the broker cannot be reached. With a cafile, over TLS.
    MqttPeer(int port, std::vector<std::string> topics, const std::string &user = "",
             const std::string &password = "", const std::string &cafile = "");
    ~MqttPeer();
    MqttPeer(const MqttPeer &) = delete;
    MqttPeer &operator=(const MqttPeer &) = delete;

    // QoS 1; waits until the broker has it.
    // expiry_s: MQTT 5's message expiry interval, 0 for none; properties: MQTT 5 user
    // properties, in order.
    void publish(const std::string &topic, const std::string &payload,
                 const std::string &response_topic = "", const std::string &correlation = "",
                 unsigned expiry_s = 0, const UserProperties &properties = {});
    // The same message times times over, all sent before the first acknowledgement is waited
    // for (as a flood comes); waits until the broker has them all.
    void publish_many(int times, const std::string &topic, const std::string &payload,
                      const std::string &response_topic = "", const std::string &correlation = "",
                      unsigned expiry_s = 0, const UserProperties &properties = {});

    // The first message received (since the start) that matches, or nothing by the timeout.
    std::optional<Received> wait_for(std::function<bool(const Received &)> match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<Received> wait_for(const std::string &topic, const std::string &payload,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until done holds for the messages received so far on topic; returns them.
    std::vector<Received> wait_until(const std::string &topic,
                                     std::function<bool(const std::vector<Received> &)> done,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every message received so far on topic.
    std::vector<Received> on(const std::string &topic);

  private:
    static void acknowledge(void *self); // a subscription or publication confirmed
    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    int acknowledged_ = 0; // subscriptions and publications the broker has confirmed
};
