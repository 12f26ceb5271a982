// SPDX-License-Identifier: MIT
// A kq7d built without libmosquitto: no bridge, and --mqtt is refused with the reason.
#include "bridge_front_end.h"

namespace kq7d::mqtt {

namespace {

std::optional<std::string> refuse(const Options &options) {
    if (options.mqtt.url.empty())
        return std::nullopt;
    return std::string("--mqtt: this kq7d was built without its MQTT bridge (libmosquitto)");
}

std::optional<std::string> make(const FrontEndParts &, std::unique_ptr<FrontEnd> &) {
    return std::nullopt; // refused already
}

} // namespace

const FrontEndFactory &front_end() {
    static const FrontEndFactory factory{refuse, make};
    return factory;
}

} // namespace kq7d::mqtt
