// SPDX-License-Identifier: MIT
#include "mosquitto_basics.h"

#include <cstdint>
#include <cstdlib>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>

namespace kq7_mosquitto {

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string where(const std::string &host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string reason_text(int reason) {
    std::string text = mosquitto_reason_string(reason);
    return text.empty() ? "reason " + std::to_string(reason) : text;
}

std::optional<std::string> set_up_client(mosquitto *m, const ClientOptions &options) {
    auto refused = [](int rc, const char *what) -> std::optional<std::string> {
        if (rc == MOSQ_ERR_SUCCESS)
            return std::nullopt;
        return std::string(what) + ": " + mosquitto_strerror(rc);
    };
    if (auto e =
            refused(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "MQTT 5"))
        return e;
    if (auto e = refused(mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY"))
        return e;
    if (!options.user.empty())
        if (auto e = refused(mosquitto_username_pw_set(
                                 m, options.user.c_str(),
                                 options.password.empty() ? nullptr : options.password.c_str()),
                             "user"))
            return e;
    if (options.tls) {
        const std::string &ca = options.cafile;
        if (auto e = refused(mosquitto_tls_set(m, ca.empty() ? nullptr : ca.c_str(),
                                               ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                               nullptr, nullptr),
                             "TLS"))
            return e;
    }
    return refused(mosquitto_threaded_set(m, true), "threads");
}

void add_correlation(mosquitto_property **props, const std::string &correlation) {
    mosquitto_property_add_binary(props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
}

std::string correlation_of(const mosquitto_property *props) {
    void *bytes = nullptr;
    uint16_t length = 0;
    std::string correlation;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &bytes, &length, false)) {
        correlation.assign(static_cast<const char *>(bytes), length);
        std::free(bytes);
    }
    return correlation;
}

std::vector<std::pair<std::string, std::string>>
user_properties_of(const mosquitto_property *props) {
    std::vector<std::pair<std::string, std::string>> found;
    const mosquitto_property *at = props;
    for (bool first = true;; first = false) {
        char *key = nullptr, *value = nullptr;
        at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &key, &value, !first);
        if (!at)
            break;
        found.emplace_back(key, value);
        std::free(key);
        std::free(value);
    }
    return found;
}

} // namespace kq7_mosquitto
