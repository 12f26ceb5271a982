// SPDX-License-Identifier: MIT
#include "watches.h"

#include "daemon_protocol.h"
#include "number.h"
#include "request_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kq7d {

namespace {

// How long after a poll the board did not answer in time the reading is polled again: from the
// first wait, doubled at each poll unanswered again, up to the last.
constexpr std::chrono::milliseconds first_unanswered_wait{10000};
constexpr std::chrono::milliseconds last_unanswered_wait{300000};

} // namespace

std::chrono::milliseconds Watches::Reading::period() const {
    std::chrono::milliseconds shortest = watchers.front().period;
    for (const Watcher &w : watchers)
        shortest = std::min(shortest, w.period);
    return shortest;
}

Watches::Watches(BoardWorker &worker)
    : worker_(worker), timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    worker_.attach(*this);
}

Watches::~Watches() {
    if (timer_fd_ >= 0)
        close(timer_fd_);
}

Watches::Id Watches::watch(const kq7wire::Reading &poll, Listener listener, bool every_sample) {
    bool tell_now = false;
    Id id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
        auto now = Clock::now();
        auto [it, added] = readings_.try_emplace(poll.topic);
        Reading &r = it->second;
        r.watchers.push_back({id, poll.period, std::move(listener), every_sample});
        if (added) {
            r.query = kq7wire::known_request(poll.request);
            r.next = now; // its first value at once
        } else {
            r.next = std::min(r.next, now + poll.period); // a shorter period takes effect now
            tell_now = r.last.has_value();
        }
    }
    // The value already known is told from the worker's thread, as every value is, after what
    // is queued now (the watch's own answer, for a socket client).
    if (tell_now) {
        std::string name = poll.topic;
        worker_.submit_action(
            [this, name] {
                tell_new(name);
                return std::string();
            },
            [](const std::string &) {});
    }
    arm_timer();
    return id;
}

void Watches::unwatch(Id id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = readings_.begin(); it != readings_.end(); ++it) {
            auto &ws = it->second.watchers;
            auto w =
                std::find_if(ws.begin(), ws.end(), [&](const Watcher &x) { return x.id == id; });
            if (w == ws.end())
                continue;
            ws.erase(w);
            if (ws.empty())
                readings_.erase(it);
            break;
        }
    }
    arm_timer();
}

std::size_t Watches::polled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_.size();
}

void Watches::refresh(const std::string &reading) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = readings_.find(reading);
        if (it == readings_.end())
            return;
        it->second.next = Clock::now();
    }
    arm_timer();
}

void Watches::add_descriptors(std::vector<pollfd> &fds) { fds.push_back({timer_fd_, POLLIN, 0}); }

void Watches::handle(const pollfd *fds, std::size_t count) {
    if (count > 0 && fds[0].revents) {
        std::uint64_t expirations;
        ssize_t ignored = read(timer_fd_, &expirations, sizeof expirations);
        (void)ignored;
        std::lock_guard<std::mutex> lock(mutex_);
        armed_.reset(); // it fired: a one-shot timer is disarmed
    }
    poll_due();
}

void Watches::poll_due() {
    std::vector<std::pair<std::string, kq7wire::Request>> due; // name, query
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        for (auto &[name, r] : readings_) {
            if (r.in_flight || r.next > now)
                continue;
            r.in_flight = true;
            r.next += r.period();
            if (r.next <= now) // behind (the board was busy): the missed polls are not made up
                r.next = now + r.period();
            due.emplace_back(name, r.query);
        }
    }
    for (auto &[name, query] : due)
        worker_.submit(std::move(query),
                       RequestMetrics::process().timed(
                           FrontEnd::poll,
                           [this, name = name](const std::string &answer) { take(name, answer); }));
    arm_timer();
}

// A poll's answer, on the worker's thread.
void Watches::take(const std::string &name, const std::string &answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = readings_.find(name);
        if (it == readings_.end())
            return; // no one watches it any more
        Reading &r = it->second;
        r.in_flight = false;
        auto value = kq7util::parse_number(answer);
        if (!value) {
            r.last.reset(); // not read: the next value is told whatever it is
            // A reading the board does not answer (the page polls the counter of any board)
            // would otherwise take the line: each poll holds it for the whole timeout, is due
            // again as soon as it ends, and leaves its reply owed, which every request after it
            // waits for (kq7(3)); the socket's clients and the page's own requests time out.
            kq7wire::Answer a = kq7wire::parse_answer(answer);
            if (a.kind == kq7wire::Answer::Kind::error && a.error == ETIMEDOUT) {
                r.unanswered = r.unanswered.count() == 0
                                   ? first_unanswered_wait
                                   : std::min(2 * r.unanswered, last_unanswered_wait);
                r.next = std::max(r.next, Clock::now() + r.unanswered);
            }
        } else {
            r.unanswered = std::chrono::milliseconds(0);
            for (Watcher &w : r.watchers)
                if (r.last != *value || w.every_sample)
                    w.told = false;
            r.last = *value;
        }
    }
    tell_new(name);
    arm_timer();
}

// Tells each watcher of the reading that has not heard its value yet. Each is looked up again
// before its call, so that one unwatched by an earlier listener is not called.
void Watches::tell_new(const std::string &name) {
    for (;;) {
        Listener listener;
        long value;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = readings_.find(name);
            if (it == readings_.end() || !it->second.last)
                return;
            auto &ws = it->second.watchers;
            auto w = std::find_if(ws.begin(), ws.end(), [](const Watcher &x) { return !x.told; });
            if (w == ws.end())
                return;
            w->told = true;
            listener = w->listener;
            value = *it->second.last;
        }
        listener(name, value);
    }
}

// The timer is set only when the first poll due moves: a request's turn, or a poll's answer
// that leaves it where it was, costs no system call.
void Watches::arm_timer() {
    std::optional<Clock::time_point> first;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[name, r] : readings_)
        if (!r.in_flight && (!first || r.next < *first))
            first = r.next;
    if (first == armed_)
        return;
    armed_ = first;
    itimerspec due{}; // all zero: disarmed
    if (first) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(first->time_since_epoch()).count();
        if (ns <= 0)
            ns = 1;
        due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr);
}

} // namespace kq7d
