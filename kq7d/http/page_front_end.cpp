// SPDX-License-Identifier: MIT
#include "page_front_end.h"

#include "log.h"
#include "page.h"

namespace kq7d::http {

namespace {

class PageFrontEnd : public FrontEndService {
  public:
    PageFrontEnd(const FrontEndParts &parts, const Settings &settings)
        : page_(parts.worker, parts.watches, settings, parts.port, parts.verbose) {}
    void start() override {
        page_.start();
        log("serving the page on " + page_.url());
    }
    void stop() override { page_.stop(); } // the requests still waiting are answered first
    std::string url() const override { return page_.url(); }

  private:
    Page page_;
};

} // namespace

FrontEndFactory front_end(const Settings &settings) {
    return factory_of<PageFrontEnd>(!settings.listen.empty(), settings);
}

} // namespace kq7d::http
