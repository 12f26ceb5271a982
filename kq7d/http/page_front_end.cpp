// SPDX-License-Identifier: MIT
#include "page_front_end.h"

#include "log.h"
#include "page.h"

#include <stdexcept>

namespace kq7d::http {

namespace {

class PageFrontEnd : public FrontEnd {
  public:
    PageFrontEnd(const FrontEndParts &parts)
        : page_(parts.worker, parts.watches, parts.options.http, parts.options.port,
                parts.options.verbose) {}
    void start() override {
        page_.start();
        log("serving the page on " + page_.url());
    }
    void stop() override { page_.stop(); } // the requests still waiting are answered first

  private:
    Page page_;
};

std::optional<std::string> refuse(const Options &) { return std::nullopt; }

std::optional<std::string> make(const FrontEndParts &parts, std::unique_ptr<FrontEnd> &made) {
    if (parts.options.http.listen.empty())
        return std::nullopt;
    try {
        made = std::make_unique<PageFrontEnd>(parts);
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

} // namespace kq7d::http
