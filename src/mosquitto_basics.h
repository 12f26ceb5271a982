// SPDX-License-Identifier: MIT
// What every libmosquitto client of kq7's is made of, the library's link to a board on a broker
// (broker_session.h) and kq7d's bridge (kq7d/mqtt/client.h) alike: the library started once, an
// MQTT 5 client that sends small messages at once, its user and TLS, the broker's address as the
// messages say it, and the correlation data that pairs a request with its answer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace kq7_mosquitto {

// mosquitto_lib_init, once in the process, before the first client.
void library_init();

// The broker as a message names it: "HOST:PORT", "[::1]:PORT" for an IPv6 address.
std::string where(const std::string &host, int port);

// An MQTT 5 reason code in words, "reason N" for one libmosquitto has none for.
std::string reason_text(int reason);

struct ClientOptions {
    std::string user;     // "" for none
    std::string password; // only with a user; "" for none
    bool tls = false;
    std::string cafile; // TLS: the authority to trust; "" for the system's
};

// Sets a new client up as kq7 uses every one: MQTT 5, TCP_NODELAY (requests and answers are
// small and wanted at once: no waiting to fill a segment), the user, TLS, and the threaded
// mode of a client whose loop runs on a thread of the program's. What libmosquitto refused, if
// it did ("TLS: Invalid function arguments provided.").
std::optional<std::string> set_up_client(mosquitto *m, const ClientOptions &options);

// Adds correlation data to a message's properties.
void add_correlation(mosquitto_property **props, const std::string &correlation);
// A message's correlation data, bytes as they came; "" when it has none.
std::string correlation_of(const mosquitto_property *props);

// A message's MQTT 5 user properties (a status's version and since, a request's deadline), in
// the order they came.
std::vector<std::pair<std::string, std::string>>
user_properties_of(const mosquitto_property *props);

} // namespace kq7_mosquitto
