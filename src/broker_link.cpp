// SPDX-License-Identifier: MIT
// The transport of a board reached through an MQTT broker (broker_link.h): each operation a
// request on the session its process shares with its other boards on that broker.
#include "broker_link.h"

#include "broker_session.h"
#include "broker_sessions.h"
#include "broker_settings.h"
#include "error_detail.h"
#include "mosquitto_basics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace kq7_detail {

namespace {

std::string when(long long since) {
    if (since <= 0)
        return "";
    time_t t = static_cast<time_t>(since);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&t, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return "";
    return std::string(" since ") + text;
}

// The answer, or nothing with errno set and why as the error's detail.
std::optional<std::string> told(std::optional<std::string> answer, const std::string &why) {
    if (!answer) {
        int e = errno;
        if (!why.empty())
            set_error_detail(why);
        errno = e;
    }
    return answer;
}

} // namespace

BrokerLink::BrokerLink() = default;
BrokerLink::~BrokerLink() = default;

BrokerLink *BrokerLink::open(const char *url, const kq7_options &options) {
    BrokerSettings settings;
    if (int e = broker_settings(url, options, true, settings)) {
        errno = e;
        return nullptr;
    }
    std::unique_ptr<BrokerLink> board(new BrokerLink);
    if (!board->interrupts.make_wake_fd()) {
        set_error_detail(std::string("cannot make an eventfd: ") + std::strerror(errno));
        return nullptr;
    }
    std::string name = settings.url.name;
    std::shared_ptr<BrokerSession> session; // outlives its member, declared after it
    BrokerSession::MemberHandle member;
    session = session_for(settings, name, board->interrupts, member);
    if (!session)
        return nullptr;
    std::optional<SeenBoard> seen = session->board(name);
    if (!seen || seen->status != BoardState::online) {
        set_error_detail(!seen ? "no kq7d bridges " + name + " to " +
                                     kq7_mosquitto::where(settings.url.host, settings.url.port) +
                                     " (kq7/" + name +
                                     "/status is not there, or this user may not read it)"
                               : name + " is offline" + when(seen->since));
        errno = ENODEV;
        return nullptr;
    }
    board->session_ = std::move(session);
    board->member_ = std::move(member);
    board->name_ = name;
    board->timeout_ms_ = options.timeout_ms;
    board->opener_ = getpid();
    return board.release();
}

int BrokerLink::close() {
    // kq7d would end the watches once their lease ran out; told, it ends them now.
    if (getpid() == opener_ && session_ && session_->watching(*member_)) {
        std::string why;
        int wait_ms = timeout_ms_ > 0 ? std::min(timeout_ms_, 500) : 500;
        static_cast<void>(session_->unwatch(*member_, name_, nullptr, Deadline(wait_ms), why));
    }
    // A child after fork has the opener's connection, but not its network thread: disconnecting
    // or joining there would end the opener's session or wait for ever. Its copy is left alone,
    // as the child's exit leaves it.
    if (getpid() != opener_) {
        static_cast<void>(member_.release());
        new std::shared_ptr<BrokerSession>(std::move(session_));
    }
    member_.reset();
    session_.reset(); // the last board of the session ends it
    return 0;
}

std::optional<std::string> BrokerLink::ask(const std::string &line, const Deadline &deadline) {
    std::string why;
    return told(session_->request(*member_, name_, line, deadline, why), why);
}

std::optional<std::string> BrokerLink::ask_watch(const char *reading, int period_ms,
                                                 const Deadline &deadline) {
    std::string why;
    return told(session_->watch(*member_, name_, reading, period_ms, deadline, why), why);
}

std::optional<std::string> BrokerLink::ask_unwatch(const char *reading, const Deadline &deadline) {
    std::string why;
    return told(session_->unwatch(*member_, name_, reading, deadline, why), why);
}

int BrokerLink::wait_event(Event &event, const Deadline &deadline) {
    std::string why;
    if (session_->next_event(*member_, name_, event, deadline, why) == 0)
        return 0;
    int e = errno;
    if (!why.empty())
        set_error_detail(why);
    errno = e;
    return -1;
}

} // namespace kq7_detail
