// SPDX-License-Identifier: MIT
// A libkq7 built without libmosquitto: a board on a broker cannot be reached, and says why.

#include "broker_link.h"

#include "board_url.h"
#include "error_detail.h"

#include <cerrno>

namespace kq7_detail {

namespace {

int cannot_reach(const char *url) {
    BoardUrl parsed;
    std::string problem = url ? parse_board_url(url, parsed) : "no URL";
    if (!problem.empty()) {
        set_error_detail(problem);
        errno = EINVAL;
        return -1;
    }
    set_error_detail("this libkq7 was built without libmosquitto: it cannot reach boards through "
                     "an MQTT broker");
    errno = ENOTSUP;
    return -1;
}

} // namespace

class Link {};

BrokerLink::BrokerLink() = default;
BrokerLink::~BrokerLink() = default;

BrokerLink *BrokerLink::open(const char *url, const kq7_options &) {
    cannot_reach(url);
    return nullptr;
}

int BrokerLink::close() { return 0; }

// No board of this class is ever made: what follows only completes the class.
int BrokerLink::run(const Call &) {
    errno = ENOTSUP;
    return -1;
}

int BrokerLink::ok(const std::optional<std::string> &, const std::string &) {
    errno = ENOTSUP;
    return -1;
}

int BrokerLink::watch(const char *, int) { return ok(std::nullopt, ""); }
int BrokerLink::unwatch(const char *) { return ok(std::nullopt, ""); }
int BrokerLink::next_event(char *, std::size_t, int *, int) { return ok(std::nullopt, ""); }

long list_boards(const char *url, const kq7_options &, kq7_board_status **) {
    return cannot_reach(url);
}

} // namespace kq7_detail
