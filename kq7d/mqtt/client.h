// SPDX-License-Identifier: MIT
// A connection to the broker, on a thread of its own: MQTT 5, a retained last will,
// reconnection with a growing delay, and the response topic and correlation data of requests.
#pragma once

#include "broker_url.h"
#include "takeover.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct mosquitto;

namespace kq7d::mqtt {

struct ClientSettings {
    BrokerUrl url;
    std::string client_id;
    std::string user;     // "" for none
    std::string password; // only with a user
    std::string cafile;   // TLS: the authority to trust; "" for the system's
    std::string will_topic;
    std::string will_payload;
    std::vector<std::pair<std::string, std::string>> will_properties; // MQTT 5 user properties
    // The largest packet the broker may send: it drops larger messages rather than send them
    // (MQTT 5's maximum packet size, given on every connection). 0 for no limit.
    std::uint32_t maximum_packet_size = 0;
};

using UserProperties = std::vector<std::pair<std::string, std::string>>;

struct Message {
    std::string topic;
    std::string payload;
    std::string response_topic; // "" when the sender set none
    std::string correlation;    // its correlation data, bytes as they came
    // When its sender stops waiting for it (MQTT 5's message expiry), if it said.
    std::optional<std::chrono::steady_clock::time_point> expires;
    // What its caller said of its own wait (kq7wire::timeout_property, kq7wire::sent_property),
    // if it said it in whole milliseconds: caller_deadline.h makes its deadline of them.
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::int64_t> sent_ms;
    // When kq7d read it: by its steady clock, and by its wall clock (ms since the epoch), which
    // the sent time is measured against.
    std::chrono::steady_clock::time_point received;
    std::int64_t received_wall_ms = 0;
    bool retained = false; // kept by the broker from before the subscription
};

class Client {
  public:
    // Throws std::runtime_error when libmosquitto refuses the settings.
    explicit Client(const ClientSettings &settings);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Both run on the client's thread; set them before start(). on_connect runs on every
    // (re)connection, when the broker has forgotten the subscriptions of the last one.
    void on_connect(std::function<void()> handler) { on_connect_ = std::move(handler); }
    void on_message(std::function<void(const Message &)> handler) {
        on_message_ = std::move(handler);
    }

    // Runs on the client's thread when the broker acknowledges a subscription, with the id
    // subscribe gave. The broker sends a subscription's retained messages before it takes the
    // next packet: once a later subscription is acknowledged, they have all come.
    void on_subscribed(std::function<void(int id)> handler) { on_subscribed_ = std::move(handler); }

    // How many connections there have been; the count goes up before on_connect runs.
    unsigned connections() const { return connections_; }

    // Connects in the background, and keeps connecting until stop().
    void start();
    // Leaves the broker, asking it to publish the will (the bridge's "offline"), and ends the
    // client's thread.
    void stop();

    // Both may be called from any thread; while the broker is away they are dropped, rather
    // than queued to arrive after what is published on the next connection.
    // subscribe returns the subscription's id, -1 when it was dropped.
    // What a subscription is sent (MQTT 5's subscription options).
    struct Wanted {
        // What the broker kept from before the subscription. Never for a request topic: a
        // retained request would run again on every connection, for as long as it is kept.
        bool retained = true;
        // This client's own publications. Without them, only what others publish comes, its
        // retain flag as it was published.
        bool own = true;
    };
    int subscribe(const std::string &topic, Wanted wanted);
    int subscribe(const std::string &topic) { return subscribe(topic, Wanted{}); }
    void unsubscribe(const std::string &topic);
    // At QoS 0 unless acknowledged: a state, reading or answer is published again on the next
    // connection anyway, and the broker's acknowledgements of a stream of them would leave
    // requests waiting behind the delayed ACKs of a broker that keeps Nagle's algorithm on
    // (mosquitto's default), some 40 ms each.
    void publish(const std::string &topic, const std::string &payload, bool retain,
                 const std::string &correlation = "", bool acknowledged = false,
                 const UserProperties &properties = {});
    // As publish, unless what has been published and not yet sent holds more than 1 MiB (a
    // broker that reads more slowly than a flood of requests comes, each with its answer):
    // then dropped, false.
    bool publish_unless_behind(const std::string &topic, const std::string &payload,
                               const std::string &correlation = "");

  private:
    struct Callbacks; // libmosquitto's, in client.cpp
    friend struct Callbacks;

    void run();    // the client's thread
    int connect(); // the first attempt
    bool send(const std::string &topic, const std::string &payload, bool retain,
              const std::string &correlation, int qos, bool droppable,
              const UserProperties &properties);
    void closed_by_broker(int rc); // rc: the reason code the broker gave, else the error
    void sent(int mid);   // libmosquitto has sent (or, at QoS 1, had acknowledged) a publication
    void forget_unsent(); // a new connection: the last one's publications were dropped
    // Waits up to delay, or less if stop() is called; false once it has been.
    bool pause(std::chrono::seconds delay);

    mosquitto *mosq_ = nullptr;
    ClientSettings settings_;
    std::function<void()> on_connect_;
    std::function<void(const Message &)> on_message_;
    std::function<void(int)> on_subscribed_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<unsigned> connections_{0};
    int last_refusal_ = 0;       // the broker's last reason for refusing us, logged once
    std::string attempt_errors_; // what libmosquitto said of the attempt under way
    std::string last_error_;     // the last failed attempt's reason, logged once
    bool loss_logged_ = false;   // a lost connection was logged: its error needs no second line
    // The broker closed the connection (another client connected with this one's id, or it
    // stopped): the next attempt waits longer each time it happens again soon, rather than take
    // the id back at once, for ever, from a client that does the same.
    TakeoverBackoff takeovers_;
    std::chrono::seconds takeover_delay_{0}; // the next attempt's pause; 0 for the usual
    std::chrono::steady_clock::time_point connected_at_;

    std::mutex unsent_mutex_;
    std::map<int, std::size_t> unsent_; // message id -> bytes, of publications not yet sent
    std::set<int> sent_early_;          // sent before publish had its id
    std::size_t unsent_bytes_ = 0;
};

} // namespace kq7d::mqtt
