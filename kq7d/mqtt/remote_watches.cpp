// SPDX-License-Identifier: MIT
#include "remote_watches.h"

#include "daemon_protocol.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kq7d::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<std::string, std::string>; // response topic, reading

} // namespace

struct RemoteWatches::State {
    struct Entry {
        Watches::Id id = 0;
        std::chrono::milliseconds period{0};
        std::string correlation;
        Clock::time_point expires;
        std::optional<long> told; // the value last published
    };

    State(Watches &w, Publish p, std::chrono::milliseconds l, std::size_t n)
        : watches(w), publish(std::move(p)), lease(l), limit(n) {}

    Watches &watches;
    const Publish publish;
    const std::chrono::milliseconds lease;
    const std::size_t limit;
    std::mutex mutex; // entries: the worker's thread and the destructor's
    std::map<Key, Entry> entries;

    // Under mutex: the watches whose lease has run out are ended.
    void sweep(Clock::time_point now) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.expires <= now) {
                watches.unwatch(it->second.id);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Every value read comes here, changed or not, so that a lease is looked at as often as
    // the reading is polled, whether its value moves or not.
    void sample(const Key &key, Watches::Id id, long value) {
        std::string topic, line, correlation;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = entries.find(key);
            if (it == entries.end() || it->second.id != id)
                return; // replaced or ended meanwhile
            Entry &e = it->second;
            if (e.expires <= Clock::now()) {
                watches.unwatch(e.id);
                entries.erase(it);
                return;
            }
            if (e.told == value)
                return;
            e.told = value;
            topic = key.first;
            line = kq7wire::event_line(key.second, value);
            correlation = e.correlation;
        }
        publish(topic, line, correlation);
    }

    Watches::Id watch(const std::weak_ptr<State> &self, const Key &key,
                      const kq7wire::Reading &poll) {
        auto id = std::make_shared<Watches::Id>(0);
        // The listener learns its own id once watch returns; a value told before then (none is:
        // values are told on the worker's thread, after this request) would be passed over.
        Watches::Id made = watches.watch(
            poll,
            [self, key, id](const std::string &, long value) {
                if (auto state = self.lock())
                    state->sample(key, *id, value);
            },
            true);
        *id = made;
        return made;
    }
};

RemoteWatches::RemoteWatches(Watches &watches, Publish publish, std::chrono::milliseconds lease,
                             std::size_t limit)
    : state_(std::make_shared<State>(watches, std::move(publish), lease, limit)) {}

RemoteWatches::~RemoteWatches() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto &[key, entry] : state_->entries)
        state_->watches.unwatch(entry.id);
    state_->entries.clear();
}

std::size_t RemoteWatches::size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries.size();
}

std::string RemoteWatches::request(const std::string &response_topic,
                                   const std::string &correlation,
                                   const kq7wire::WatchRequest &request) {
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto now = Clock::now();
    s.sweep(now);
    if (!request.watch) {
        bool found = false;
        for (auto it = s.entries.begin(); it != s.entries.end();) {
            if (it->first.first == response_topic &&
                (request.reading.empty() || it->first.second == request.reading)) {
                s.watches.unwatch(it->second.id);
                it = s.entries.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        if (!found && !request.reading.empty())
            return kq7wire::error_answer(EINVAL, "unwatch: " + request.reading + " is not watched");
        return kq7wire::ok_answer();
    }
    Key key{response_topic, request.reading};
    auto it = s.entries.find(key);
    if (it == s.entries.end()) {
        if (s.entries.size() >= s.limit)
            return kq7wire::error_answer(EBUSY, "watch: this kq7d keeps at most " +
                                                    std::to_string(s.limit) +
                                                    " watches through the broker");
        it = s.entries.emplace(key, State::Entry{}).first;
    }
    State::Entry &e = it->second;
    e.expires = now + s.lease;
    bool renewal = e.id != 0 && e.correlation == correlation;
    if (renewal && e.period == request.poll.period)
        return kq7wire::ok_answer();
    if (e.id != 0)
        s.watches.unwatch(e.id);
    if (!renewal)
        e.told.reset(); // a new watch hears the value as it is
    e.correlation = correlation;
    e.period = request.poll.period;
    e.id = s.watch(state_, key, request.poll);
    return kq7wire::ok_answer();
}

} // namespace kq7d::mqtt
