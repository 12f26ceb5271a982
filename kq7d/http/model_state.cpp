// SPDX-License-Identifier: MIT
#include "model_state.h"

#include "board_model.h"
#include "board_worker.h"
#include "settings.h"
#include "watches.h"

#include <mutex>

namespace kq7d::http {

namespace {

std::string pwm_name(int channel) { return channel < 0 ? "pwm" : "pwm/" + std::to_string(channel); }

// The readings of the model the page shows, as the state now has them.
std::vector<Reading> shown(const BoardState &s) {
    std::vector<Reading> out;
    out.push_back({"tris", s.tris ? std::optional<long>(*s.tris) : std::nullopt});
    out.push_back({"led", s.led ? std::optional<long>(*s.led ? 1 : 0) : std::nullopt});
    for (int c = -1; c < 8; ++c)
        out.push_back({pwm_name(c), s.pwm(c) ? std::optional<long>(*s.pwm(c)) : std::nullopt});
    return out;
}

} // namespace

struct ModelState::Core {
    Core(BoardWorker &w, Watches &ws, std::vector<kq7wire::Reading> p)
        : worker(w), watches(ws), polls(std::move(p)) {}

    BoardWorker &worker;
    Watches &watches;
    const std::vector<kq7wire::Reading> polls;

    // Held while the listener is told, so that changes reach it one at a time and in order.
    std::mutex telling;
    Listener *listener = nullptr;
    int model_id = 0;
    std::vector<Watches::Id> watch_ids;

    void tell(const Reading &r) {
        std::lock_guard<std::mutex> hold(telling);
        if (listener)
            listener->changed(r);
    }
};

std::vector<kq7wire::Reading> ModelState::polls_for(const std::vector<kq7wire::Reading> &asked) {
    std::vector<kq7wire::Reading> polls;
    for (const char *name : {"pins", "counter"}) {
        kq7wire::Reading poll;
        kq7wire::parse_poll(std::string(name) + "=1s", poll);
        poll.period = default_period;
        for (const kq7wire::Reading &p : asked)
            if (p.topic == name)
                poll.period = p.period;
        polls.push_back(poll);
    }
    for (const kq7wire::Reading &p : asked)
        if (p.topic != "pins" && p.topic != "counter")
            polls.push_back(p);
    return polls;
}

ModelState::ModelState(BoardWorker &worker, Watches &watches, std::vector<kq7wire::Reading> polls)
    : core_(std::make_shared<Core>(worker, watches, std::move(polls))) {
    std::weak_ptr<Core> weak = core_;
    worker.on_state([weak](bool up) {
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> hold(core->telling);
            if (core->listener)
                core->listener->board_state(up);
        }
    });
}

ModelState::~ModelState() { stop(); }

std::vector<std::string> ModelState::readings() const {
    std::vector<std::string> names = {"tris"};
    for (const kq7wire::Reading &p : core_->polls)
        names.push_back(p.topic);
    names.push_back("led");
    for (int c = -1; c < 8; ++c)
        names.push_back(pwm_name(c));
    return names;
}

void ModelState::start(Listener &listener) {
    Core &core = *core_;
    std::weak_ptr<Core> weak = core_;
    {
        // The state as it is, then each change: the subscription is made under telling, so
        // that no change is told before the state it changes.
        std::lock_guard<std::mutex> hold(core.telling);
        core.listener = &listener;
        listener.board_state(core.worker.board_up());
        core.model_id =
            core.worker.model().subscribe([weak](const BoardChange &c, const BoardState &) {
                auto self = weak.lock();
                if (!self)
                    return;
                if (c.what == BoardChange::What::tris)
                    self->tell({"tris", c.value ? std::optional<long>(*c.value) : std::nullopt});
                else if (c.what == BoardChange::What::led)
                    self->tell({"led", c.value ? std::optional<long>(*c.value) : std::nullopt});
                else if (c.what == BoardChange::What::pwm)
                    self->tell({pwm_name(c.index),
                                c.value ? std::optional<long>(*c.value) : std::nullopt});
            });
        for (const Reading &r : shown(core.worker.model().state()))
            listener.changed(r);
    }
    // A channel's every sample is told, for its plot; the pins and the counter when they change.
    for (const kq7wire::Reading &p : core.polls) {
        bool sampled = p.topic != "pins" && p.topic != "counter";
        core.watch_ids.push_back(core.watches.watch(
            p,
            [weak](const std::string &reading, long value) {
                if (auto self = weak.lock())
                    self->tell({reading, value});
            },
            sampled));
    }
}

void ModelState::stop() {
    Core &core = *core_;
    for (Watches::Id id : core.watch_ids)
        core.watches.unwatch(id);
    core.watch_ids.clear();
    if (core.model_id)
        core.worker.model().unsubscribe(core.model_id);
    core.model_id = 0;
    std::lock_guard<std::mutex> hold(core.telling); // waits for a call under way
    core.listener = nullptr;
}

void ModelState::requested(const std::string &, const std::string &) {
    core_->watches.refresh("pins");
    core_->watches.refresh("counter");
}

} // namespace kq7d::http
