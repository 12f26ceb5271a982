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

void BrokerSession::MemberLeaves::operator()(Member *) const {}

BrokerLink::BrokerLink() = default;
BrokerLink::~BrokerLink() = default;

BrokerLink *BrokerLink::open(const char *url, const kq7_options &) {
    cannot_reach(url);
    return nullptr;
}

int BrokerLink::close() { return 0; }

// No board of this class is ever made: what follows only completes the class.
std::optional<std::string> BrokerLink::ask(const std::string &, const Deadline &) {
    errno = ENOTSUP;
    return std::nullopt;
}

std::optional<std::string> BrokerLink::ask_watch(const char *, int, const Deadline &) {
    errno = ENOTSUP;
    return std::nullopt;
}

std::optional<std::string> BrokerLink::ask_unwatch(const char *, const Deadline &) {
    errno = ENOTSUP;
    return std::nullopt;
}

int BrokerLink::wait_event(Event &, const Deadline &) {
    errno = ENOTSUP;
    return -1;
}

long list_boards(const char *url, const kq7_options &, kq7_board_status **) {
    return cannot_reach(url);
}

} // namespace kq7_detail
