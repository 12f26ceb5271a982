// SPDX-License-Identifier: MIT
#include "broker_link.h"

#include "broker_session.h"
#include "broker_settings.h"
#include "error_detail.h"
#include "mosquitto_basics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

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

// The sessions of this process, by broker and user: a board opened joins the one there is.
struct Sessions {
    std::mutex mutex;
    // A board opened twice is two of kq7d's clients, each with its own watches: in two sessions.
    std::map<std::string, std::vector<std::weak_ptr<BrokerSession>>> by_key;
    pid_t pid = 0; // whose they are: a child after fork has none of its own
};

Sessions &sessions() {
    static Sessions *all = new Sessions; // never destroyed: boards may be closed at exit
    return *all;
}

std::string key_of(const BrokerSettings &s) {
    const BoardUrl &u = s.url;
    return std::string(u.tls ? "mqtts " : "mqtt ") + u.host + " " + std::to_string(u.port) + " " +
           u.user + " " + std::to_string(s.password.size()) + ":" + s.password + " " + s.cafile;
}

// The session for settings, made and opened (following name's status) if this process has none:
// nullptr with errno and the error's detail set on failure; member joined to it.
std::shared_ptr<BrokerSession> session_for(const BrokerSettings &settings, const std::string &name,
                                           const Interrupts &interrupts,
                                           BrokerSession::MemberHandle &member) {
    Sessions &all = sessions();
    // Held while a session is made and opened, so that the boards opened meanwhile join it; let
    // go while a board joins one, so that a fleet's boards join at once.
    std::unique_lock<std::mutex> hold(all.mutex);
    if (all.pid != getpid()) {
        for (auto &[key, list] : all.by_key)
            new std::vector<std::weak_ptr<BrokerSession>>(std::move(list)); // the parent's
        all.by_key.clear();
        all.pid = getpid();
    }
    const std::string key = key_of(settings);
    auto &list = all.by_key[key];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::weak_ptr<BrokerSession> &w) { return w.expired(); }),
               list.end());
    for (const auto &weak : list) {
        std::shared_ptr<BrokerSession> session = weak.lock();
        if (!session)
            continue;
        member = session->join(interrupts, name);
        if (!member && errno == EBUSY)
            continue; // this board is that session's already
        if (!member) {
            set_error_detail(std::string("cannot make an eventfd: ") + std::strerror(errno));
            return nullptr;
        }
        hold.unlock();
        std::string why;
        if (session->follow(*member, name, Deadline(settings.timeout_ms), why) != 0) {
            int e = errno;
            set_error_detail(e == ETIMEDOUT && why.empty()
                                 ? kq7_mosquitto::where(settings.url.host, settings.url.port) +
                                       " did not answer within " +
                                       std::to_string(settings.timeout_ms) + " ms"
                                 : why);
            member.reset();
            errno = e;
            return nullptr;
        }
        return session;
    }
    auto session = std::make_shared<BrokerSession>(settings, "kq7/" + name + "/status");
    member = session->join(interrupts, name);
    if (!member) {
        set_error_detail(std::string("cannot make an eventfd: ") + std::strerror(errno));
        return nullptr;
    }
    if (int e = session->open(*member)) {
        if (!session->why().empty())
            set_error_detail(session->why());
        member.reset();
        errno = e;
        return nullptr;
    }
    list.push_back(session);
    return session;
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
