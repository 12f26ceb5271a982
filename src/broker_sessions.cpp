// SPDX-License-Identifier: MIT
// The broker sessions of this process, by broker and user, so that every board it opens there
// shares one connection and one network thread: a fleet's hundred boards are one client of the
// broker, not a hundred. A board opened joins the session there is, and is followed on it.
#include "broker_sessions.h"

#include "error_detail.h"
#include "mosquitto_basics.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace kq7_detail {

namespace {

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

} // namespace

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

} // namespace kq7_detail
