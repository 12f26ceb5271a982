// SPDX-License-Identifier: MIT
// The boards' retained statuses in the broker session: those the first connection follows, and
// the boards that join later followed in batches of subscriptions, each ended by a marker.
#include "broker_session_impl.h"

#include <cerrno>
#include <cstdlib>
#include <mqtt_protocol.h>

namespace kq7_detail {

// Follows board's status too, when the filter does not: 0 once its retained status (if it
// has one) has come, or -1 with errno and why.
int BrokerSession::Impl::follow(Member &member, const std::string &board, const Deadline &deadline,
                                std::string &why) {
    std::string filter = "kq7/" + board + "/status";
    if (status_filter_ == filter || status_filter_ == "kq7/+/status")
        return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (follows_.find(filter) == follows_.end()) {
        follows_[filter].member = &member;
        queued_follows_.push_back(filter);
        if (!follow_in_flight_)
            send_follows(lock);
    }
    auto state = [&] {
        auto it = follows_.find(filter);
        return it == follows_.end() ? nullptr : &it->second;
    };
    bool over = wait(member, lock, deadline, [&] {
        return stopping_ || !state() || state()->marked || state()->error != 0;
    });
    if (state())
        state()->member = nullptr;
    if (!over)
        return -1;
    if (stopping_) {
        errno = EBADF;
        return -1;
    }
    if (!state()) {
        errno = EIO;
        why = "lost the connection to the broker " + where(settings_.url);
        return -1;
    }
    if (state()->error != 0) {
        errno = state()->error;
        why = state()->why;
        follows_.erase(filter); // not asked for again on the next connection
        return -1;
    }
    return 0;
}

// Under mutex_ (held by lock, let go meanwhile): the follows queued go in one
// subscription. One is under way at a time, and those queued meanwhile go together next:
// a fleet's hundred boards make a few packets, not a hundred.
void BrokerSession::Impl::send_follows(std::unique_lock<std::mutex> &lock) {
    std::vector<std::string> batch = std::move(queued_follows_);
    queued_follows_.clear();
    if (batch.empty())
        return;
    follow_in_flight_ = true;
    std::vector<char *> names;
    for (std::string &filter : batch)
        names.push_back(filter.data());
    lock.unlock();
    int mid = 0;
    int rc;
    {
        std::lock_guard<std::mutex> hold(net_);
        rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(names.size()), names.data(),
                                          qos, 0, nullptr);
    }
    lock.lock();
    if (rc == MOSQ_ERR_NO_CONN) {
        // Between connections: the next one subscribes to them with its own.
        follow_in_flight_ = false;
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        follow_in_flight_ = false;
        for (const std::string &filter : batch)
            fail_follow(filter, EIO,
                        "cannot subscribe to " + filter + ": " + mosquitto_strerror(rc));
        return;
    }
    auto early = early_subacks_.find(mid);
    if (early == early_subacks_.end()) {
        following_[mid] = std::move(batch);
        return;
    }
    std::vector<int> granted = std::move(early->second);
    early_subacks_.erase(early);
    followed(lock, batch, granted);
}

// Under mutex_: the follow of filter fails.
void BrokerSession::Impl::fail_follow(const std::string &filter, int error, std::string why) {
    auto it = follows_.find(filter);
    if (it == follows_.end())
        return;
    it->second.error = error;
    it->second.why = std::move(why);
    if (it->second.member)
        notify(*it->second.member);
}

// Under mutex_ (held by lock): the broker answered a batch of follows with granted, one
// each. The refused ones fail; a marker goes for the others, which their board's status
// ends first when it has one; the follows queued meanwhile go next.
void BrokerSession::Impl::followed(std::unique_lock<std::mutex> &lock,
                                   const std::vector<std::string> &batch,
                                   const std::vector<int> &granted) {
    std::string marker = "follow " + std::to_string(++follow_batches_);
    std::vector<std::string> &marked = follow_markers_[marker];
    for (std::size_t i = 0; i < batch.size(); ++i) {
        int reason = i < granted.size() ? granted[i] : MQTT_RC_UNSPECIFIED;
        if (reason < 0x80)
            marked.push_back(batch[i]);
        else
            fail_follow(batch[i], reason == MQTT_RC_NOT_AUTHORIZED ? EACCES : ECONNREFUSED,
                        "the broker refused the subscription to " + batch[i] + ": " +
                            kq7_mosquitto::reason_text(reason));
    }
    lock.unlock();
    {
        std::lock_guard<std::mutex> hold(net_);
        publish_marker(mosq_, marker, 0);
    }
    lock.lock();
    follow_in_flight_ = false;
    send_follows(lock);
}

// Under mutex_ (held by lock): the broker answered a subscription that is not the
// connection's, mid, with reasons: a batch of follows'.
void BrokerSession::Impl::follows_subscribed(std::unique_lock<std::mutex> &lock, int mid,
                                             std::vector<int> reasons) {
    auto it = following_.find(mid);
    if (it == following_.end()) {
        // Before its follows knew its id: they look here.
        early_subacks_[mid] = std::move(reasons);
        return;
    }
    std::vector<std::string> batch = std::move(it->second);
    following_.erase(it);
    followed(lock, batch, reasons);
}

// Under mutex_: a follow's marker has come back, after the retained statuses of its batch.
void BrokerSession::Impl::take_follow_marker(const std::string &correlation) {
    auto batch = follow_markers_.find(correlation);
    if (batch == follow_markers_.end())
        return;
    for (const std::string &filter : batch->second) {
        auto it = follows_.find(filter);
        if (it == follows_.end())
            continue;
        it->second.marked = true;
        if (it->second.member)
            notify(*it->second.member);
    }
    follow_markers_.erase(batch);
}

// On the network thread: a message on kq7/NAME/status (or on what else the status filter
// matched), the board's retained status or a change of it.
void BrokerSession::Impl::take_status(mosquitto *m, const std::string &topic,
                                      const std::string &payload, const mosquitto_property *props) {
    if (topic.rfind("kq7/", 0) != 0 || topic.size() < 12 ||
        topic.compare(topic.size() - 7, 7, "/status") != 0)
        return;
    std::string name = topic.substr(4, topic.size() - 11);
    SeenBoard seen;
    seen.status = payload == "online"    ? BoardState::online
                  : payload == "offline" ? BoardState::offline
                                         : BoardState::other;
    for (const auto &[key, value] : kq7_mosquitto::user_properties_of(props)) {
        if (key == "version")
            seen.version = value;
        else if (key == "since")
            seen.since = std::strtoll(value.c_str(), nullptr, 10);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto before = boards_.find(name);
    bool back = seen.status == BoardState::online && before != boards_.end() &&
                before->second.status == BoardState::offline;
    if (payload.empty()) {
        boards_.erase(name); // its retained status removed
    } else {
        boards_[name] = seen;
    }
    if (seen.status == BoardState::offline)
        went_offline(name);
    // Those of the board alone wait for its status: a fleet's statuses wake no other. A
    // follow is over once its board's status has come, before its marker.
    for (const Member *member : members_)
        if (member->board == name)
            notify(*member);
    auto follow = follows_.find(topic);
    if (follow != follows_.end())
        follow->second.marked = true;
    lock.unlock();
    if (back) // a kq7d started anew knows none of the watches
        ask_watches(m, true, &name);
}

} // namespace kq7_detail
