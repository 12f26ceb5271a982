#include "bridge.h"

#include "board_worker.h"
#include "client.h"
#include "discovery.h"
#include "log.h"
#include "number.h"
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kq7d::mqtt {

namespace {

// Requests from the broker waiting for the board beyond this many bytes are refused, so that a
// flood cannot grow kq7d without bound: some 16,000 small ones, or 250 of the largest.
constexpr std::size_t pending_limit = 4 << 20;
// What a waiting request takes besides the characters of its strings: its job, the job's place
// in the queue, the strings' own fixed size.
constexpr std::size_t job_overhead = 256;
// The largest message the broker may send kq7d: a command of 4096 bytes with its topic, and a
// response topic and correlation data of some kilobytes. The broker drops larger ones.
constexpr std::uint32_t packet_limit = 16384;
// Topics whose refusals are remembered (to log each once); beyond, refusals go unlogged.
constexpr std::size_t bad_topic_limit = 256;
// A topic in the log: cut short, however long it came.
constexpr std::size_t shown_limit = 200;

bool is_error(const std::string &answer) { return answer.compare(0, 7, "error: ") == 0; }

std::string shown(const std::string &topic) {
    return topic.size() <= shown_limit ? topic : topic.substr(0, shown_limit) + "...";
}

// Where a message's answer goes besides reply: all that is kept of a message for its answer.
struct AnswerTo {
    std::string response_topic; // "" for none
    std::string correlation;
    std::size_t bytes() const { return response_topic.size() + correlation.size(); }
};

} // namespace

struct Bridge::Core : std::enable_shared_from_this<Core> {
    using Finished = std::function<void()>;
    using Job = std::function<void(Finished)>;

    Core(BoardWorker &w, const Settings &s) : worker(w), settings(s), base("kq7/" + s.name + "/") {}

    BoardWorker &worker;
    const Settings settings;
    const std::string base;
    std::unique_ptr<Client> client;

    std::mutex mutex;
    std::mutex publishing;  // see publish_state
    unsigned announced = 0; // the connection the states were last published again on
    // One request of the bridge's at a time reaches the worker, the next when it is answered:
    // so a pin's two steps have nothing of the bridge's between them, and order is kept.
    struct Waiting {
        Job job;
        std::size_t bytes; // what it holds, as pending_limit counts it
    };
    std::deque<Waiting> pending;
    std::size_t pending_bytes = 0;
    bool busy = false;
    bool stopping = false;
    bool board_up = true;
    long long state_since = 0; // when board_up last changed (or the bridge started), Unix time
    bool flood_logged = false;
    std::map<std::string, std::string> retained; // relative topic -> the state last published
    // Topics (their hashes: a topic may be long) whose refusals were logged, until one is
    // accepted; response topics refused, logged once.
    std::set<std::size_t> bad_topics;
    std::set<std::size_t> bad_response_topics;
    std::vector<std::string> readings; // the last of each poll
    std::vector<bool> polling;         // a poll's query waits for the board
    std::condition_variable poll_wake;
    std::thread poller;

    void publish(const std::string &topic, const std::string &payload, bool retain = false,
                 const std::string &correlation = "") {
        client->publish(base + topic, payload, retain, correlation);
    }

    // A new state is kept and published under publishing, and so is the republication on a
    // connection: a state published meanwhile cannot be overtaken by the older one.
    // Until a new connection has had the states published again, a new state is only kept:
    // that publication takes it, once.
    void publish_state(const std::string &topic, const std::string &payload) {
        std::lock_guard<std::mutex> hold(publishing);
        {
            std::lock_guard<std::mutex> lock(mutex);
            retained[topic] = payload;
        }
        if (announced == client->connections())
            publish(topic, payload, true);
    }

    // The payload alone is what Home Assistant and other consumers read; the user properties
    // tell a fleet's controller which kq7 serves the board, and since when it is so.
    void publish_status() {
        bool up;
        long long since;
        {
            std::lock_guard<std::mutex> lock(mutex);
            up = board_up;
            since = state_since;
        }
        client->publish(base + "status", up ? "online" : "offline", true, "", true,
                        {{"version", KQ7_VERSION}, {"since", std::to_string(since)}});
    }

    // On every connection: the broker may have lost (or never had) all of it. The subscriptions
    // go first: the broker takes them before the status that follows on the same connection, so
    // a client that sees "online" may send requests at once.
    void connected() {
        for (const std::string &topic : request_topics())
            client->subscribe(base + topic);
        publish_status();
        {
            std::lock_guard<std::mutex> hold(publishing);
            std::map<std::string, std::string> states;
            {
                std::lock_guard<std::mutex> lock(mutex);
                states = retained;
            }
            for (const auto &[topic, payload] : states)
                publish(topic, payload, true);
            announced = client->connections();
        }
        if (settings.ha_discovery)
            for (const Retained &m : discovery_messages(settings.name, settings.polls))
                client->publish(m.topic, m.payload, true);
    }

    // The answer to a request goes to reply (errors always, a command's answer always) and to
    // the response topic the sender gave, with its correlation data.
    void answer(const AnswerTo &to, bool to_reply, const std::string &text) {
        if (to_reply)
            publish("reply", text);
        if (!to.response_topic.empty())
            client->publish(to.response_topic, text, false, to.correlation);
    }

    // Where the answer to m may go: its response topic, unless that is one answers may not go
    // to (logged once for the topic; the answer still goes to reply).
    AnswerTo answer_to(const Message &m) {
        AnswerTo to;
        if (m.response_topic.empty())
            return to;
        if (auto why = check_response_topic(m.response_topic)) {
            std::lock_guard<std::mutex> lock(mutex);
            if (bad_response_topics.size() < bad_topic_limit &&
                bad_response_topics.insert(std::hash<std::string>{}(m.response_topic)).second)
                log("mqtt: the answer to a message on " + shown(m.topic) +
                    " is not sent to its response topic " + shown(m.response_topic) + ": " + *why +
                    " (later ones to that topic go unlogged)");
            return to;
        }
        to.response_topic = m.response_topic;
        to.correlation = m.correlation;
        return to;
    }

    void refused(const std::string &topic, const std::string &why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (bad_topics.size() < bad_topic_limit &&
            bad_topics.insert(std::hash<std::string>{}(topic)).second)
            log("mqtt: refused a message on " + shown(base + topic) + ": " + why +
                " (more on this topic go unlogged until one is taken)");
    }

    void accepted(const std::string &topic) {
        std::lock_guard<std::mutex> lock(mutex);
        bad_topics.erase(std::hash<std::string>{}(topic));
    }

    // Of a message, only what its request and its answer need is kept while it waits: never
    // its payload beyond the request line, however long it came.
    void received(const Message &m) {
        if (m.topic.compare(0, base.size(), base) != 0)
            return;
        const std::string topic = m.topic.substr(base.size());
        const AnswerTo to = answer_to(m);
        Request request;
        auto self = shared_from_this();
        bool queued;
        if (auto why = parse_request(topic, m.payload, request)) {
            refused(topic, *why);
            // Answered in its turn, so that replies keep the order of the requests.
            std::string reply = "error: " + (topic == "command" ? *why : topic + ": " + *why);
            std::size_t bytes = job_overhead + reply.size() + to.bytes();
            queued = enqueue(
                [self, to, reply](Finished finished) {
                    self->answer(to, true, reply);
                    finished();
                },
                bytes);
        } else {
            std::size_t bytes = job_overhead + topic.size() + request.line.size() +
                                request.state_topic.size() + request.state.size() + to.bytes();
            const auto expires = m.expires;
            queued = enqueue(
                [self, request, to, topic, expires](Finished finished) {
                    // Its sender has given up on it: run later than that, it could overtake the
                    // sender's next requests.
                    if (expires && std::chrono::steady_clock::now() >= *expires) {
                        self->answer(to, request.kind == Kind::Command,
                                     "error: " + topic + ": expired before its turn came");
                        finished();
                        return;
                    }
                    auto done = [self, request, to, topic, finished](const std::string &reply) {
                        self->applied(topic, request, to, reply);
                        finished();
                    };
                    if (request.kind != Kind::Pin) {
                        self->worker.submit(request.line, done);
                        return;
                    }
                    // The pin becomes an output: its tris bit is cleared, the others' left as
                    // they are.
                    self->worker.submit("gettris", [self, request, done](const std::string &tris) {
                        auto value = kq7util::parse_number(tris);
                        if (!value) {
                            done(tris);
                            return;
                        }
                        self->worker.submit(
                            pin_line(request.pin, request.on, static_cast<int>(*value)), done);
                    });
                },
                bytes);
        }
        if (!queued) {
            // Answered at once, as a flood comes: unless the broker is behind with the answers
            // already given, which would then wait in kq7d without bound.
            std::string text = "error: " + topic + ": too many requests waiting for the board";
            client->publish_unless_behind(base + "reply", text);
            if (!to.response_topic.empty())
                client->publish_unless_behind(to.response_topic, text, to.correlation);
            std::lock_guard<std::mutex> lock(mutex);
            if (!flood_logged)
                log("mqtt: the requests waiting for the board fill their " +
                    std::to_string(pending_limit >> 20) +
                    " MiB; refusing more until they are done");
            flood_logged = true;
        }
    }

    void applied(const std::string &topic, const Request &request, const AnswerTo &to,
                 const std::string &reply) {
        bool command = request.kind == Kind::Command;
        if (is_error(reply)) {
            answer(to, true, command ? reply : "error: " + topic + ": " + reply.substr(7));
            if (command)
                refused(topic, reply.substr(7));
            return;
        }
        accepted(topic);
        if (!request.state_topic.empty())
            publish_state(request.state_topic, request.state);
        answer(to, command, reply);
    }

    // Runs job now if nothing of the bridge's is with the worker, else after what is waiting;
    // false when what is waiting holds too much to take bytes more.
    bool enqueue(Job job, std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return true; // dropped quietly: kq7d is going
            if (busy) {
                if (pending_bytes + bytes > pending_limit)
                    return false;
                pending.push_back(Waiting{std::move(job), bytes});
                pending_bytes += bytes;
                return true;
            }
            busy = true;
        }
        run(std::move(job));
        return true;
    }

    // Runs job, and the next ones when it finishes. A job that finishes before it returns (an
    // answer that needs no board) is followed in this loop, not by a call deeper each time.
    void run(Job job) {
        for (;;) {
            enum { running, finished_early, returned };
            auto state = std::make_shared<std::atomic<int>>(running);
            job([self = shared_from_this(), state] {
                if (state->exchange(finished_early) == returned)
                    self->run_next();
            });
            if (state->exchange(returned) != finished_early)
                return; // finishes later, on the worker's thread
            if (!take_next(job))
                return;
        }
    }

    void run_next() {
        Job job;
        if (take_next(job))
            run(std::move(job));
    }

    bool take_next(Job &job) {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.empty() || stopping) {
            pending.clear();
            pending_bytes = 0;
            busy = false;
            flood_logged = false;
            return false;
        }
        job = std::move(pending.front().job);
        pending_bytes -= pending.front().bytes;
        pending.pop_front();
        return true;
    }

    void board_state(bool up) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            board_up = up;
            state_since = static_cast<long long>(std::time(nullptr));
        }
        publish_status();
    }

    // Each poll's query is queued at its period, unless the last is still waiting for the
    // board; its reading is published when it differs from the last (or always, if asked).
    void poll_loop() {
        using Clock = std::chrono::steady_clock;
        std::vector<Clock::time_point> due(settings.polls.size(), Clock::now());
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            for (std::size_t i = 0; i < due.size(); ++i) {
                if (due[i] > now)
                    continue;
                due[i] += settings.polls[i].period;
                if (due[i] <= now) // fell behind (a slow board): no catching up in a burst
                    due[i] = now + settings.polls[i].period;
                if (polling[i])
                    continue;
                polling[i] = true;
                lock.unlock();
                auto self = shared_from_this();
                bool queued = enqueue(
                    [self, i](Finished finished) {
                        self->worker.submit(self->settings.polls[i].request,
                                            [self, i, finished](const std::string &reply) {
                                                self->reading(i, reply);
                                                finished();
                                            });
                    },
                    job_overhead);
                lock.lock();
                if (!queued) // a flood of requests holds the queue: the next period tries again
                    polling[i] = false;
            }
            poll_wake.wait_until(lock, *std::min_element(due.begin(), due.end()));
        }
    }

    void reading(std::size_t i, const std::string &reply) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            polling[i] = false;
            if (is_error(reply) || (reply == readings[i] && !settings.poll_always))
                return;
            readings[i] = reply;
        }
        publish_state(settings.polls[i].topic, reply);
    }
};

Bridge::Bridge(BoardWorker &worker, const Settings &settings)
    : core_(std::make_shared<Core>(worker, settings)) {
    BrokerUrl url;
    if (auto error = parse_broker_url(settings.url, url))
        throw std::runtime_error("--mqtt: " + *error);
    ClientSettings client;
    client.url = url;
    client.client_id = "kq7d-" + settings.name;
    client.user = settings.user;
    if (!settings.password_file.empty()) {
        if (settings.user.empty())
            throw std::runtime_error("--mqtt-password-file needs --mqtt-user");
        if (auto error = read_password_file(settings.password_file, client.password))
            throw std::runtime_error(*error);
    }
    client.cafile = settings.cafile;
    client.will_topic = core_->base + "status";
    client.will_payload = "offline";
    client.will_properties = {{"version", KQ7_VERSION}};
    client.maximum_packet_size = packet_limit;
    core_->client = std::make_unique<Client>(client);
    core_->readings.assign(settings.polls.size(), "");
    core_->polling.assign(settings.polls.size(), false);

    Core *core = core_.get();
    core->client->on_connect([core] { core->connected(); });
    core->client->on_message([core](const Message &m) { core->received(m); });
    std::weak_ptr<Core> weak = core_;
    worker.on_state([weak](bool up) {
        if (auto core = weak.lock())
            core->board_state(up);
    });
}

Bridge::~Bridge() { stop(); }

void Bridge::start() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->board_up = core_->worker.board_up();
        core_->state_since = static_cast<long long>(std::time(nullptr));
    }
    core_->client->start();
    if (!core_->settings.polls.empty())
        core_->poller = std::thread(&Core::poll_loop, core_.get());
}

void Bridge::stop() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping)
            return;
        core_->stopping = true;
        core_->pending.clear();
        core_->pending_bytes = 0;
        core_->poll_wake.notify_all();
    }
    if (core_->poller.joinable())
        core_->poller.join();
    core_->client->stop(); // the broker publishes the will: offline
}

} // namespace kq7d::mqtt
