// SPDX-License-Identifier: MIT
#include "session.h"

#include "daemon_protocol.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace kq7d {

struct Session::State {
    State(BoardWorker &w, Watches *ws, Event e) : worker(w), watches(ws), event(std::move(e)) {}

    BoardWorker &worker;
    Watches *const watches;
    const Event event;
    std::atomic<int> owed{0};
    std::mutex mutex; // watching: the worker's thread, and end() from the session's owner
    // Read by the watches' listeners without mutex, which they may be called under (Watches
    // tells its listeners under its own lock, which unwatch takes under mutex).
    std::atomic<bool> ended{false};
    std::map<std::string, Watches::Id> watching; // by reading

    // On the worker's thread, in the request's turn.
    std::string watch(const std::weak_ptr<State> &self, const kq7wire::WatchRequest &request) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended)
            return "";
        if (!watches)
            return kq7wire::error_answer(ENOTSUP, std::string(request.watch ? "watch" : "unwatch") +
                                                      ": this kq7d takes no watches here");
        if (!request.watch) {
            if (request.reading.empty()) {
                for (auto &[reading, id] : watching)
                    watches->unwatch(id);
                watching.clear();
                return kq7wire::ok_answer();
            }
            auto w = watching.find(request.reading);
            if (w == watching.end())
                return kq7wire::error_answer(EINVAL,
                                             "unwatch: " + request.reading + " is not watched");
            watches->unwatch(w->second);
            watching.erase(w);
            return kq7wire::ok_answer();
        }
        const kq7wire::Reading &poll = request.poll;
        auto earlier = watching.find(poll.topic);
        if (earlier != watching.end()) // watched again: at the new period
            watches->unwatch(earlier->second);
        watching[poll.topic] = watches->watch(poll, [self](const std::string &reading, long value) {
            auto state = self.lock();
            if (state && state->event && !state->ended)
                state->event(reading, value);
        });
        return kq7wire::ok_answer();
    }

    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        for (auto &[reading, id] : watching)
            watches->unwatch(id);
        watching.clear();
    }
};

Session::Session(BoardWorker &worker, Watches *watches, Event event)
    : state_(std::make_shared<State>(worker, watches, std::move(event))) {}

Session::~Session() { end(); }

void Session::take(std::string line, Answer answer, kq7wire::Clock::time_point received) {
    kq7wire::Request request;
    if (auto error = kq7wire::parse_request(std::move(line), request, received)) {
        // Answered in its turn, after the caller's requests before it; nothing is sent.
        std::string refusal = kq7wire::error_answer(EINVAL, *error);
        ++state_->owed;
        std::weak_ptr<State> weak = state_;
        state_->worker.submit_action([refusal] { return refusal; },
                                     [weak, answer](const std::string &text) {
                                         if (auto state = weak.lock())
                                             --state->owed;
                                         answer(text);
                                     });
        return;
    }
    take(std::move(request), std::move(answer));
}

void Session::take(kq7wire::Request request, Answer answer, WatchHandler handler) {
    ++state_->owed;
    std::weak_ptr<State> weak = state_;
    auto done = [weak, answer = std::move(answer)](const std::string &text) {
        if (auto state = weak.lock())
            --state->owed;
        answer(text);
    };
    if (!request.watch) {
        state_->worker.submit(std::move(request), std::move(done));
        return;
    }
    state_->worker.submit_action(
        [weak, watch = *request.watch, handler = std::move(handler)]() -> std::string {
            if (handler)
                return handler(watch);
            auto state = weak.lock();
            return state ? state->watch(weak, watch) : "";
        },
        std::move(done));
}

int Session::owed() const { return state_->owed; }

void Session::end() { state_->end(); }

} // namespace kq7d
