// SPDX-License-Identifier: MIT
#include "bridge_front_end.h"

#include "bridge.h"
#include "log.h"

#include <stdexcept>

namespace kq7d::mqtt {

namespace {

class BridgeFrontEnd : public FrontEnd {
  public:
    BridgeFrontEnd(const FrontEndParts &parts)
        : bridge_(parts.worker, &parts.watches, parts.options.mqtt), options_(parts.options) {}
    void start() override {
        log("bridging " + options_.port + " to " + options_.mqtt.url + " as kq7/" +
            options_.mqtt.name + "/");
        bridge_.start();
    }
    void stop() override { bridge_.stop(); }

  private:
    Bridge bridge_;
    const Options &options_;
};

std::optional<std::string> refuse(const Options &) { return std::nullopt; }

std::optional<std::string> make(const FrontEndParts &parts, std::unique_ptr<FrontEnd> &made) {
    if (parts.options.mqtt.url.empty())
        return std::nullopt;
    try {
        made = std::make_unique<BridgeFrontEnd>(parts);
    } catch (const std::runtime_error &e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

} // namespace

const FrontEndFactory &front_end() {
    static const FrontEndFactory factory{refuse, make};
    return factory;
}

} // namespace kq7d::mqtt
