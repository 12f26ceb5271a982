// SPDX-License-Identifier: MIT
#include "bridge_front_end.h"

#include "bridge.h"
#include "log.h"

namespace kq7d::mqtt {

namespace {

class BridgeFrontEnd : public FrontEndService {
  public:
    BridgeFrontEnd(const FrontEndParts &parts, const Settings &settings)
        : bridge_(parts.worker, &parts.watches, settings),
          serving_("bridging " + parts.port + " to " + settings.url + " as kq7/" + settings.name +
                   "/") {}
    void start() override {
        log(serving_);
        bridge_.start();
    }
    void stop() override { bridge_.stop(); }
    void set_configuration_url(const std::string &url) override {
        bridge_.set_configuration_url(url);
    }

  private:
    Bridge bridge_;
    const std::string serving_;
};

} // namespace

FrontEndFactory front_end(const Settings &settings) {
    return factory_of<BridgeFrontEnd>(!settings.url.empty(), settings);
}

} // namespace kq7d::mqtt
