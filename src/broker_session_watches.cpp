// SPDX-License-Identifier: MIT
// The watches of the broker session's members: asked for, ended, renewed before kq7d's lease
// runs out and asked for anew after a lost connection, and their events kept for each member.
#include "broker_session_impl.h"

#include "daemon_protocol.h"

#include <cerrno>
#include <mqtt_protocol.h>

namespace kq7_detail {

// Watches reading on board: kq7d's answer, or nothing with errno and why as request's. The
// watch is known from before its request goes, so that no event of it is passed over.
std::optional<std::string> BrokerSession::Impl::watch(Member &member, const std::string &board,
                                                      const std::string &reading, int period_ms,
                                                      const Deadline &deadline, std::string &why) {
    std::string correlation;
    std::optional<Watched> before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        correlation = watch_correlation();
        auto it = member.watched.find(reading);
        if (it != member.watched.end())
            before = it->second;
        member.watched[reading] = {period_ms, correlation};
    }
    auto answer = request(member, board, kq7wire::watch_line(reading.c_str(), period_ms), deadline,
                          why, &correlation);
    if (!answer || kq7wire::is_error_answer(*answer)) {
        int e = errno;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = member.watched.find(reading);
        if (it != member.watched.end() && it->second.correlation == correlation) {
            if (before)
                it->second = *before;
            else
                member.watched.erase(it);
        }
        errno = e;
    }
    return answer;
}

// Ends the watch of reading, or every watch for null: kq7d's answer, or nothing with errno.
// Events already come stay for next_event.
std::optional<std::string> BrokerSession::Impl::unwatch(Member &member, const std::string &board,
                                                        const char *reading,
                                                        const Deadline &deadline,
                                                        std::string &why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reading)
            member.watched.erase(reading);
        else
            member.watched.clear();
    }
    return request(member, board, kq7wire::unwatch_line(reading), deadline, why);
}

bool BrokerSession::Impl::watching(Member &member) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !member.watched.empty();
}

// The oldest event kept, waiting for one until the deadline: 0, or -1 with errno ETIMEDOUT, EIO
// with why when the board is offline, ECANCELED or EINTR. A connection lost meanwhile is waited
// through: once a new one is up, the watches are asked for again, and each reading is told
// first as it is.
int BrokerSession::Impl::next_event(Member &member, const std::string &board, Event &event,
                                    const Deadline &deadline, std::string &why) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto offline = [&] {
        auto it = boards_.find(board);
        return it != boards_.end() && it->second.status == BoardState::offline;
    };
    for (;;) {
        bool come = wait(member, lock, deadline,
                         [&] { return !member.events.empty() || offline() || stopping_; });
        if (member.events.take(event))
            return 0;
        if (!come)
            return -1;
        if (!stopping_) {
            int still = offline_still(member, lock, deadline, board);
            if (member.events.take(event))
                return 0;
            if (still < 0)
                return -1;
            if (still == 0)
                continue; // online again: its watches are asked for anew
        }
        errno = EIO;
        why = board + " is offline";
        return -1;
    }
}

// Under mutex_ (held by lock, let go meanwhile): a board last heard offline, is it still? A
// marker goes to this client's own topic, which the broker sends back after every status it
// had for this connection before it: a caller that saw the board online on a connection of its
// own is not told it is offline while that status is on its way here. 1 when the board is
// offline still, 0 when a newer status (or a lost connection) came first or an event is there,
// -1 with errno at the deadline or an interruption.
int BrokerSession::Impl::offline_still(Member &member, std::unique_lock<std::mutex> &lock,
                                       const Deadline &deadline, const std::string &board) {
    auto offline = [&] {
        auto it = boards_.find(board);
        return it != boards_.end() && it->second.status == BoardState::offline;
    };
    std::string marker = "check " + std::to_string(++checks_sent_);
    checks_[marker] = &member;
    lock.unlock();
    int mid;
    {
        std::lock_guard<std::mutex> hold(net_);
        mid = publish_marker(mosq_, marker, 0);
    }
    lock.lock();
    bool come =
        mid == 0 || wait(member, lock, deadline, [&] {
            return !checks_.count(marker) || !offline() || !member.events.empty() || stopping_;
        });
    checks_.erase(marker);
    if (!come)
        return -1;
    return member.events.empty() && offline() ? 1 : 0;
}

// Under mutex_: next_event's marker has come back, after every status sent before it.
void BrokerSession::Impl::take_check_marker(const std::string &correlation) {
    auto check = checks_.find(correlation);
    if (check == checks_.end())
        return;
    notify(*check->second);
    checks_.erase(check);
}

// Under mutex_: correlation data for a watch's requests, which its events carry too.
std::string BrokerSession::Impl::watch_correlation() {
    return correlation_prefix_ + "w" + std::to_string(++requests_);
}

// On the network thread, each watch asked for again. To renew them, before kq7d's lease
// runs out, with their own correlation data, at most every watch_renewal. Anew, on a new
// connection or the board back online, when kq7d may have forgotten them (or the events of
// the gap are lost): with new correlation data, so that each reading is told again as it is.
// only: the board back online, when only its watches are asked for anew.
void BrokerSession::Impl::ask_watches(mosquitto *m, bool anew, const std::string *only) {
    struct Due {
        std::string board, reading;
        Watched watch;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        if (!anew && (!subscribed_ || now - renewed_ < watch_renewal))
            return;
        renewed_ = now;
        for (Member *member : members_) {
            if (only && member->board != *only)
                continue;
            for (auto &[reading, w] : member->watched) {
                if (anew)
                    w.correlation = watch_correlation();
                due.push_back({member->board, reading, w});
            }
        }
    }
    for (const Due &d : due)
        publish_watch(m, d.board, d.reading, d.watch);
}

// Its answer has no request waiting for it, and is passed over.
void BrokerSession::Impl::publish_watch(mosquitto *m, const std::string &board,
                                        const std::string &reading, const Watched &w) {
    std::string line = kq7wire::watch_line(reading.c_str(), w.period_ms);
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_topic_.c_str());
    kq7_mosquitto::add_correlation(&props, w.correlation);
    mosquitto_publish_v5(m, nullptr, command_topic(board).c_str(), static_cast<int>(line.size()),
                         line.data(), qos, false, props);
    mosquitto_property_free_all(&props);
}

// Under mutex_: an event of a watch of this link's, carrying that watch's correlation data
// (which no other client can guess), is kept for next_event.
void BrokerSession::Impl::take_event(const std::string &payload, const std::string &correlation) {
    std::string reading;
    long value = 0;
    if (!kq7wire::parse_event(payload, reading, value))
        return;
    for (Member *member : members_) {
        auto it = member->watched.find(reading);
        if (it != member->watched.end() && it->second.correlation == correlation) {
            member->events.keep({reading, value});
            notify(*member);
            return;
        }
    }
    // An event of a watch ended or asked for anew, or not ours.
}

} // namespace kq7_detail
