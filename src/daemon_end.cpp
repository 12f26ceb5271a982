// SPDX-License-Identifier: MIT
#include "daemon_end.h"

#include "daemon_protocol.h"
#include "error_detail.h"

#include <cerrno>
#include <cstdio>

namespace kq7_detail {

void EventQueue::keep(Event event) {
    if (events_.size() >= max_events)
        events_.pop_front();
    events_.push_back(std::move(event));
}

bool EventQueue::keep_line(const std::string &line) {
    Event event;
    if (!kq7wire::parse_event(line, event.reading, event.value))
        return false;
    keep(std::move(event));
    return true;
}

bool EventQueue::take(Event &event) {
    if (events_.empty())
        return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

std::optional<std::string> DaemonEnd::ask_watch(const char *reading, int period_ms,
                                                const Deadline &deadline) {
    return ask(kq7wire::watch_line(reading, period_ms), deadline);
}

std::optional<std::string> DaemonEnd::ask_unwatch(const char *reading, const Deadline &deadline) {
    return ask(kq7wire::unwatch_line(reading), deadline);
}

template <class Ask> int DaemonEnd::in_turn(Ask ask) {
    if (interrupts.is_cancelled())
        return -1;
    std::lock_guard<std::mutex> turn(turn_);
    if (interrupts.is_cancelled())
        return -1;
    return ask();
}

int DaemonEnd::run(const Call &call) {
    return in_turn([&] {
        auto answer = ask(kq7wire::request_line(call.op, call.operands), Deadline(timeout_ms_));
        return answer ? kq7wire::result_of(call.op, *answer) : -1;
    });
}

int DaemonEnd::ok(const std::optional<std::string> &answer) {
    if (!answer)
        return -1;
    if (kq7wire::ok_result(*answer) == 0)
        return 0;
    int e = errno;
    kq7wire::Answer got = kq7wire::parse_answer(*answer);
    if (got.kind == kq7wire::Answer::Kind::error)
        set_error_detail(got.message);
    errno = e;
    return -1;
}

int DaemonEnd::watch(const char *reading, int period_ms) {
    if (!kq7wire::is_watch(reading, period_ms)) {
        errno = EINVAL;
        return -1;
    }
    return in_turn([&] { return ok(ask_watch(reading, period_ms, Deadline(timeout_ms_))); });
}

int DaemonEnd::unwatch(const char *reading) {
    if (reading && !kq7wire::is_reading_name(reading)) {
        errno = EINVAL;
        return -1;
    }
    return in_turn([&] { return ok(ask_unwatch(reading, Deadline(timeout_ms_))); });
}

int DaemonEnd::next_event(char *reading, std::size_t size, int *value, int timeout_ms) {
    if (!reading || size < KQ7_READING_SIZE || !value) {
        errno = EINVAL;
        return -1;
    }
    return in_turn([&] {
        Event event;
        if (wait_event(event, Deadline::for_event(timeout_ms)) != 0)
            return -1;
        std::snprintf(reading, size, "%s", event.reading.c_str());
        *value = static_cast<int>(event.value);
        return 0;
    });
}

} // namespace kq7_detail
