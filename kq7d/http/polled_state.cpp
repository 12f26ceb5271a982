#include "polled_state.h"

#include "board_worker.h"
#include "command_language.h"
#include "number.h"
#include "settings.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace kq7d::http {

namespace {

using Clock = std::chrono::steady_clock;

bool is_error(const std::string &answer) { return answer.compare(0, 7, "error: ") == 0; }

// The numbers of an answer such as "255 15", if it holds exactly count of them.
std::optional<std::vector<long>> numbers_of(const std::string &answer, std::size_t count) {
    std::istringstream in(answer);
    std::vector<long> values;
    for (std::string word; in >> word;) {
        auto v = kq7util::parse_number(word);
        if (!v)
            return std::nullopt;
        values.push_back(*v);
    }
    if (values.size() != count)
        return std::nullopt;
    return values;
}

std::string pwm_name(int channel) { return channel < 0 ? "pwm" : "pwm/" + std::to_string(channel); }

} // namespace

struct PolledState::Core : std::enable_shared_from_this<Core> {
    Core(BoardWorker &w, std::vector<Watch> ws) : worker(w), watches(std::move(ws)) {
        values["led"];
        values["pwm"];
        for (int c = 0; c < 8; ++c)
            values[pwm_name(c)];
        for (const Watch &watch : watches)
            for (const std::string &name : watch.names)
                values[name];
        polling.assign(watches.size(), false);
        due.assign(watches.size(), Clock::now());
    }

    BoardWorker &worker;
    const std::vector<Watch> watches;

    // Held while the listener is told, and while what is told is worked out, so that changes
    // reach it one at a time and in order. Taken before mutex.
    std::mutex telling;
    Listener *listener = nullptr;

    std::mutex mutex;
    std::map<std::string, std::optional<long>> values; // the last told
    std::vector<bool> polling;                         // a watch's request is with the worker
    std::vector<Clock::time_point> due;
    bool stopping = false;
    std::condition_variable wake;
    std::thread poller;

    // Tells the listener of the readings that now hold these values; those that were already
    // so only when force is set. Called with telling held.
    void tell(const std::vector<Reading> &now, bool force) {
        std::vector<Reading> news;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Reading &r : now) {
                auto &value = values[r.name];
                if (value != r.value || force)
                    news.push_back(r);
                value = r.value;
            }
        }
        if (listener)
            for (const Reading &r : news)
                listener->changed(r);
    }

    void board_state(bool up) {
        std::lock_guard<std::mutex> hold(telling);
        if (listener)
            listener->board_state(up);
    }

    void answered(std::size_t i, const std::string &answer) {
        std::lock_guard<std::mutex> hold(telling);
        {
            std::lock_guard<std::mutex> lock(mutex);
            polling[i] = false;
        }
        const Watch &watch = watches[i];
        auto numbers = is_error(answer) ? std::nullopt : numbers_of(answer, watch.names.size());
        if (!numbers)
            return; // the board is away or slow: its state is told by board_state
        std::vector<Reading> now;
        for (std::size_t k = 0; k < numbers->size(); ++k)
            now.push_back({watch.names[k], (*numbers)[k]});
        tell(now, watch.sampled);
    }

    // Each watch's request is queued at its period, unless the last is still with the worker.
    void poll_loop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            for (std::size_t i = 0; i < watches.size(); ++i) {
                if (due[i] > now)
                    continue;
                due[i] += watches[i].period;
                if (due[i] <= now) // fell behind (a slow board): no catching up in a burst
                    due[i] = now + watches[i].period;
                if (polling[i])
                    continue;
                polling[i] = true;
                lock.unlock();
                auto self = shared_from_this();
                worker.submit(watches[i].request,
                              [self, i](const std::string &answer) { self->answered(i, answer); });
                lock.lock();
            }
            wake.wait_until(lock, *std::min_element(due.begin(), due.end()));
        }
    }

    // What a line sent through the page set: the LED and the PWM duties it names (not known if
    // the line failed, since its commands may have run or not), none of them after a reset.
    void learn(const std::string &line, const std::string &answer) {
        namespace language = kq7_command_language;
        std::vector<language::Step> steps;
        if (!language::parse_words(language::words_of(line), steps).empty())
            return; // refused whole: nothing was sent
        bool failed = is_error(answer);
        std::map<std::string, std::optional<long>> set;
        for (const language::Step &step : steps) {
            if (!step.op)
                continue;
            std::string name = step.op->name;
            if (name == "setled")
                set["led"] = step.args[0];
            else if (name == "pwm")
                set[pwm_name(step.args[0])] = step.args[1];
            else if (name == "reset" || name == "resetall") {
                set["led"] = std::nullopt;
                for (int c = -1; c < 8; ++c)
                    set[pwm_name(c)] = std::nullopt;
            }
        }
        std::vector<Reading> now;
        for (const auto &[name, value] : set)
            now.push_back({name, failed ? std::nullopt : value});
        {
            std::lock_guard<std::mutex> hold(telling);
            tell(now, false);
        }
        // What the line did to the pins (or the counter) is read back now, not a period later.
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < watches.size(); ++i)
            if (!watches[i].sampled)
                due[i] = Clock::now();
        wake.notify_all();
    }
};

std::vector<PolledState::Watch> PolledState::watches_for(const std::vector<mqtt::Poll> &asked) {
    std::vector<Watch> watches;
    auto period_of = [&](const std::string &topic) {
        for (const mqtt::Poll &p : asked)
            if (p.topic == topic)
                return p.period;
        return default_period;
    };
    watches.push_back({"gettris getpins", {"tris", "pins"}, period_of("pins"), false});
    watches.push_back({"counter", {"counter"}, period_of("counter"), false});
    for (const mqtt::Poll &p : asked)
        if (p.topic != "pins" && p.topic != "counter")
            watches.push_back({p.request, {p.topic}, p.period, true});
    return watches;
}

PolledState::PolledState(BoardWorker &worker, std::vector<Watch> watches)
    : core_(std::make_shared<Core>(worker, std::move(watches))) {
    std::weak_ptr<Core> weak = core_;
    worker.on_state([weak](bool up) {
        if (auto core = weak.lock())
            core->board_state(up);
    });
}

PolledState::~PolledState() { stop(); }

std::vector<std::string> PolledState::readings() const {
    std::vector<std::string> names;
    for (const Watch &watch : core_->watches)
        names.insert(names.end(), watch.names.begin(), watch.names.end());
    names.push_back("led");
    for (int c = -1; c < 8; ++c)
        names.push_back(pwm_name(c));
    return names;
}

void PolledState::start(Listener &listener) {
    {
        std::lock_guard<std::mutex> hold(core_->telling);
        core_->listener = &listener;
        listener.board_state(core_->worker.board_up());
    }
    core_->poller = std::thread(&Core::poll_loop, core_.get());
}

void PolledState::stop() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->stopping = true;
        core_->wake.notify_all();
    }
    if (core_->poller.joinable())
        core_->poller.join();
    std::lock_guard<std::mutex> hold(core_->telling); // waits for a call under way
    core_->listener = nullptr;
}

void PolledState::requested(const std::string &line, const std::string &answer) {
    core_->learn(line, answer);
}

} // namespace kq7d::http
