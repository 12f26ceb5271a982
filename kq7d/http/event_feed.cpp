// SPDX-License-Identifier: MIT
#include "event_feed.h"

#include "json.h"

#include <algorithm>
#include <cstring>

namespace kq7d::http {

long EventFeed::Stream::take(char *buf, std::size_t max, const std::function<void()> &suspend) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_.empty()) {
        std::size_t n = std::min(max, out_.size());
        std::memcpy(buf, out_.data(), n);
        out_.erase(0, n);
        opening_ -= std::min(opening_, n);
        return static_cast<long>(n);
    }
    if (ended_)
        return -1;
    waiting_ = true;
    suspend();
    return 0;
}

EventFeed::EventFeed(std::string port, const std::vector<std::string> &readings, FeedLimits limits)
    : port_(std::move(port)), limits_(limits), order_(readings) {
    for (const std::string &name : readings)
        values_[name];
}

std::shared_ptr<EventFeed::Stream> EventFeed::open(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || streams_.size() >= limits_.max_clients)
        return nullptr;
    auto stream = std::make_shared<Stream>();
    stream->wake_ = std::move(wake);
    // A page that loses its stream connects again after this long.
    stream->out_ =
        "retry: 2000\n\nevent: state\ndata: " + state_json_locked() +
        "\n\nevent: history\ndata: {\"span_ms\":" + std::to_string(HistoryLimits{}.span.count()) +
        ",\"readings\":" + history_.json(History::Clock::now()) + "}\n\n";
    stream->opening_ = stream->out_.size();
    streams_.push_back(stream);
    return stream;
}

void EventFeed::close(const std::shared_ptr<Stream> &stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

std::size_t EventFeed::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

void EventFeed::changed(const Reading &reading) {
    send("reading",
         "{\"name\":" + json_string(reading.name) + ",\"value\":" + json_number(reading.value) +
             "}",
         [&] {
             if (values_.find(reading.name) == values_.end())
                 order_.push_back(reading.name);
             values_[reading.name] = reading.value;
             history_.add(reading, History::Clock::now());
         });
}

void EventFeed::board_state(bool up) {
    send("board", up ? "{\"online\":true}" : "{\"online\":false}", [&] { up_ = up; });
}

void EventFeed::answered(const std::string &line, const std::string &answer) {
    send("request",
         "{\"request\":" + json_string(line) + ",\"answer\":" + json_string(answer) + "}");
}

void EventFeed::heartbeat() { send("", ""); }

std::string EventFeed::state_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_json_locked();
}

EventFeed::Snapshot EventFeed::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot s;
    s.up = up_;
    for (const std::string &name : order_)
        s.readings.push_back({name, values_.at(name)});
    return s;
}

std::string EventFeed::state_json_locked() const {
    std::string readings;
    for (const std::string &name : order_)
        readings +=
            (readings.empty() ? "" : ",") + json_string(name) + ":" + json_number(values_.at(name));
    return "{\"port\":" + json_string(port_) + ",\"board\":\"" + (up_ ? "online" : "offline") +
           "\",\"readings\":{" + readings + "}}";
}

void EventFeed::end() {
    std::vector<std::shared_ptr<Stream>> to_wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        for (auto &stream : streams_) {
            std::lock_guard<std::mutex> hold(stream->mutex_);
            stream->ended_ = true;
            if (stream->waiting_) {
                stream->waiting_ = false;
                to_wake.push_back(stream);
            }
        }
    }
    for (auto &stream : to_wake)
        stream->wake_();
}

// The event is added to every stream under the feed's lock, with the state it changes, so that
// all streams get the events in the same order and a stream opened meanwhile gets the state
// either before or with the event; the connections are woken after the lock is let go.
void EventFeed::send(const std::string &event, const std::string &data,
                     const std::function<void()> &update) {
    std::string text = event.empty() ? ":\n\n" : "event: " + event + "\ndata: " + data + "\n\n";
    std::vector<std::shared_ptr<Stream>> to_wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (update)
            update();
        for (auto &stream : streams_) {
            std::lock_guard<std::mutex> hold(stream->mutex_);
            if (stream->ended_)
                continue;
            if (stream->out_.size() - stream->opening_ + text.size() > limits_.max_backlog) {
                stream->ended_ = true; // a page that does not keep up is let go
                stream->out_.clear();
            } else {
                stream->out_ += text;
            }
            if (stream->waiting_) {
                stream->waiting_ = false;
                to_wake.push_back(stream);
            }
        }
    }
    for (auto &stream : to_wake)
        stream->wake_();
}

} // namespace kq7d::http
