// SPDX-License-Identifier: MIT
// A kq7d built without libmicrohttpd: no page, and --http is refused with the reason.
#include "page_front_end.h"

namespace kq7d::http {

namespace {

std::optional<std::string> refuse(const Options &options) {
    if (options.http.listen.empty())
        return std::nullopt;
    return std::string("--http: this kq7d was built without its page (libmicrohttpd)");
}

std::optional<std::string> make(const FrontEndParts &, std::unique_ptr<FrontEnd> &) {
    return std::nullopt; // refused already
}

} // namespace

const FrontEndFactory &front_end() {
    static const FrontEndFactory factory{refuse, make};
    return factory;
}

} // namespace kq7d::http
