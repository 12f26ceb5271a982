// SPDX-License-Identifier: MIT
#include "bridge.h"

#include "board_time.h"
#include "board_worker.h"
#include "caller_deadline.h"
#include "client.h"
#include "daemon_protocol.h"
#include "discovery.h"
#include "job_queue.h"
#include "log.h"
#include "remote_watches.h"
#include "request.h"
#include "request_metrics.h"
#include "requests.h"
#include "retained_keeper.h"
#include "retained_sweep.h"
#include "session.h"
#include "watches.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace kq7d::mqtt {

namespace {

// Requests from the broker waiting for the board beyond this many bytes are refused, so that a
// flood cannot grow kq7d without bound: some 16,000 small ones, or 250 of the largest.
constexpr std::size_t pending_limit = 4 << 20;
// And beyond this much of the board's time, a commander's, or all commanders' together: a
// burst of long requests (sleep 1999) would otherwise hold the board for hours.
constexpr std::chrono::seconds commander_time_limit{30};
constexpr std::chrono::minutes pending_time_limit{5};
// The polls' place in the commanders' turns: a name that no response topic can be.
const std::string polls_commander(1, '\0');
// What a waiting request takes besides the characters of its strings: its job, the job's place
// in the queue, the strings' own fixed size.
constexpr std::size_t job_overhead = 256;
// The largest message the broker may send kq7d: a command of 4096 bytes with its topic, and a
// response topic and correlation data of some kilobytes. The broker drops larger ones.
constexpr std::uint32_t packet_limit = 16384;
// Topics whose refusals are remembered (to log each once); beyond, refusals go unlogged.
constexpr std::size_t bad_topic_limit = 256;
// The payloads noted a topic while the bridge's own publications may still come back to it.
constexpr std::size_t echo_limit = 16;
// A topic in the log: cut short, however long it came.
constexpr std::size_t shown_limit = 200;

// A query's one reply, or nothing for an error (or anything else).
std::optional<int> single_reply(const std::string &answer) {
    kq7wire::Answer got = kq7wire::parse_answer(answer);
    if (got.kind != kq7wire::Answer::Kind::replies || got.replies.size() != 1)
        return std::nullopt;
    return got.replies[0];
}

std::string shown(const std::string &topic) {
    return topic.size() <= shown_limit ? topic : topic.substr(0, shown_limit) + "...";
}

// Where a message's answer goes besides reply: all that is kept of a message for its answer.
struct AnswerTo {
    std::string response_topic; // "" for none
    std::string correlation;
    std::size_t bytes() const { return response_topic.size() + correlation.size(); }
    // Whose request it is, in the queue's turns: a caller's answers go to a topic of its own
    // (the library's, kq7-reply/CLIENT-ID); those who give none take one turn between them.
    const std::string &commander() const { return response_topic; }
};

} // namespace

struct Bridge::Core : std::enable_shared_from_this<Core> {
    Core(BoardWorker &w, const Settings &s) : worker(w), settings(s), base("kq7/" + s.name + "/") {}

    BoardWorker &worker;
    const Settings settings;
    const std::string base;
    std::unique_ptr<Client> client;
    // The broker's callers' requests, in the order the job queue gives them.
    std::unique_ptr<Session> session = std::make_unique<Session>(worker, nullptr);

    std::mutex mutex;
    std::mutex publishing;  // see publish_state
    unsigned announced = 0; // the connection the states were last published again on
    // One request of the bridge's at a time reaches the worker, the next when it is answered.
    // Each commander's in turn (see commander).
    std::shared_ptr<JobQueue> jobs =
        std::make_shared<JobQueue>(pending_limit, commander_time_limit, pending_time_limit);
    bool stopping = false;
    bool board_up = true;
    long long state_since = 0; // when board_up last changed (or the bridge started), Unix time
    std::map<std::string, std::string> retained; // relative topic -> the state last published
    // Topics (their hashes: a topic may be long) whose refusals were logged, until one is
    // accepted; response topics refused, logged once.
    std::set<std::size_t> bad_topics;
    std::set<std::size_t> bad_response_topics;
    // Pin N is announced as an input: as --pin gives it, else as the board's tris has it.
    PinInputs announced_inputs{};
    bool directions_learnt = false; // announced_inputs holds them: the bridge has started
    std::string configuration_url;  // the page's, for the discovery's device block
    // The level last read on each pin (the pins poll): what an input pin's topic shows.
    std::array<std::optional<bool>, 8> input_levels{};
    int model_listener = 0;
    Watches *watches = nullptr;         // the shared polls, or none: the bridge's own
    std::vector<Watches::Id> watch_ids; // one a poll
    // The watches of callers through the broker (under mutex); none without watches.
    std::unique_ptr<RemoteWatches> remote;
    // What the broker held retained under the bridge's topics when it connected (absolute),
    // until the sweep's last subscription is acknowledged.
    std::set<std::string> found;
    int sweep_end = -1;                // that subscription's id; -1 when no sweep is under way
    std::vector<std::string> readings; // the last of each poll
    std::vector<bool> polling;         // a poll's query waits for the board
    std::condition_variable poll_wake;
    std::thread poller;
    // What others publish on the bridge's retained topics, put right (made in the constructor).
    std::unique_ptr<RetainedKeeper> keeper;
    std::set<std::size_t> overwrites_logged; // topics (hashed) whose overwrite was logged
    // The last of the subscriptions that hear only others (-1 for none under way), and whether
    // the broker has acknowledged it: until then the sweep's may still bring the bridge's own
    // publications back, which are no overwrite.
    int keeping_end = -1;
    bool keeping = false;
    // Until then, what the bridge has published retained on each of its topics (relative) on this
    // connection: a message there that repeats none of it is another client's, and is kept
    // (put right) then too. A topic with more payloads than echo_limit takes all as echoes.
    std::map<std::string, std::set<std::string>> echoes;
    bool retained_request_logged = false;

    void publish(const std::string &topic, const std::string &payload, bool retain = false,
                 const std::string &correlation = "") {
        if (retain)
            note_echo(topic, payload);
        client->publish(base + topic, payload, retain, correlation);
    }

    // A retained publication of the bridge's, which may come back to it until keeping.
    void note_echo(const std::string &topic, const std::string &payload) {
        std::lock_guard<std::mutex> lock(mutex);
        if (keeping)
            return;
        std::set<std::string> &sent = echoes[topic];
        if (sent.size() <= echo_limit)
            sent.insert(payload);
    }

    // Under mutex: m may be one of the bridge's own publications coming back.
    bool may_be_echo(const Message &m) const {
        auto at = echoes.find(m.topic.substr(base.size()));
        return at != echoes.end() &&
               (at->second.size() > echo_limit || at->second.count(m.payload) != 0);
    }

    // A new state is kept and published under publishing, and so is the republication on a
    // connection: a state published meanwhile cannot be overtaken by the older one.
    // Until a new connection has had the states published again, a new state is only kept:
    // that publication takes it, once. With changed_only, a state that is payload already is
    // left as it is (an input's level, read again the same).
    void publish_state(const std::string &topic, const std::string &payload,
                       bool changed_only = false) {
        std::lock_guard<std::mutex> hold(publishing);
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::string &kept = retained[topic];
            if (changed_only && kept == payload)
                return;
            kept = payload;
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
        note_echo("status", up ? "online" : "offline");
        client->publish(base + "status", up ? "online" : "offline", true, "", true,
                        {{"version", KQ7_VERSION}, {"since", std::to_string(since)}});
    }

    // On every connection: the broker may have lost (or never had) all of it. The subscriptions
    // go first: the broker takes them before the status that follows on the same connection, so
    // a client that sees "online" may send requests at once.
    void connected() {
        // Never what the broker kept: a request is taken as it is sent, once.
        for (const std::string &topic : request_topics())
            client->subscribe(base + topic, Client::Wanted{false, true});
        keeper->clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            found.clear();
            keeping = false;
            keeping_end = -1;
            echoes.clear();
        }
        for (const std::string &topic : sweep_topics(settings.name))
            client->subscribe(topic);
        int end = client->subscribe(base + "status"); // acknowledged after the others' messages
        {
            std::lock_guard<std::mutex> lock(mutex);
            sweep_end = end;
        }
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
            announce();
    }

    // A retained message the sweep found: noted, unless it is empty (nothing is held).
    void swept(const Message &m) {
        std::lock_guard<std::mutex> lock(mutex);
        if (sweep_end >= 0 && m.retained && !m.payload.empty() && m.topic != base + "status")
            found.insert(m.topic);
    }

    // Every retained message the broker held under the sweep's topics has come: those the
    // bridge does not publish now are cleared (an empty retained message).
    void subscribed(int id) {
        std::set<std::string> stale_found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (id >= 0 && id == keeping_end) {
                keeping = true;
                echoes.clear();
                return;
            }
            if (id < 0 || id != sweep_end)
                return;
            sweep_end = -1;
            stale_found.swap(found);
        }
        std::set<std::string> kept = {base + "status"};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto &entry : retained)
                kept.insert(base + entry.first);
        }
        if (settings.ha_discovery)
            for (const Retained &m : discovery_messages(settings.name, settings.polls, PinInputs{}))
                kept.insert(m.topic);
        for (const std::string &topic : stale_topics(stale_found, kept)) {
            log("mqtt: clearing " + shown(topic) + ", left retained by an earlier run");
            client->publish(topic, "", true);
        }
        // From now on only what others publish there: each the bridge puts right (kept). Left
        // and taken again, not subscribed to over the sweep's: mosquitto 2.0 keeps a replaced
        // subscription's options, and would send the bridge its own publications still.
        client->unsubscribe(discovery_pattern(settings.name));
        for (const std::string &topic : kept_topics(settings.name))
            client->unsubscribe(topic);
        int last = -1;
        for (const std::string &topic : kept_topics(settings.name))
            last = client->subscribe(topic, Client::Wanted{false, false});
        std::lock_guard<std::mutex> lock(mutex);
        keeping_end = last;
    }

    // Someone else published m on one of the bridge's retained topics: unless it says what the
    // bridge holds there, it is put right (a topic the bridge does not publish, cleared).
    void kept(const Message &m) {
        const std::string topic = m.topic.substr(base.size());
        std::string ours;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto at = retained.find(topic);
            if (topic == "status")
                ours = board_up ? "online" : "offline";
            else if (at != retained.end())
                ours = at->second;
            else if (!m.retained)
                return; // a reading not polled, published in passing: nothing is held
            if (m.payload == ours)
                return;
            if (overwrites_logged.size() < bad_topic_limit &&
                overwrites_logged.insert(std::hash<std::string>{}(topic)).second)
                log("mqtt: another client published '" + shown(m.payload) + "' on " +
                    shown(m.topic) + ", where kq7d keeps '" + ours +
                    "'; put right (later ones on this topic go unlogged)");
        }
        if (keeper->overwritten(topic))
            log("mqtt: " + shown(m.topic) +
                " is overwritten again and again (another kq7d of this name?); putting it right "
                "less and less often");
    }

    // What kept found overwritten, published again as the bridge has it.
    void repair(const std::string &topic) {
        if (topic == "status") {
            publish_status();
            return;
        }
        std::lock_guard<std::mutex> hold(publishing);
        std::string payload;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto at = retained.find(topic);
            if (at != retained.end())
                payload = at->second;
        }
        if (announced == client->connections())
            publish(topic, payload, true);
    }

    DiscoveryExtras discovery_extras() {
        std::lock_guard<std::mutex> lock(mutex);
        return {settings.ha_object_id, configuration_url, settings.a2d_scales};
    }

    // The discovery messages, each pin announced by the direction it has. Under publishing, as
    // a pin announced again (follow_directions) is: the older config never overtakes the newer.
    void announce() {
        std::lock_guard<std::mutex> hold(publishing);
        PinInputs now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = announced_inputs;
        }
        for (const Retained &m :
             discovery_messages(settings.name, settings.polls, now, discovery_extras()))
            client->publish(m.topic, m.payload, true);
    }

    // A client changed the board's tris (settris, resetall, a pin made an output): each pin
    // that --pin does not fix is announced again by its new direction, the other component's
    // config emptied.
    void follow_directions(const BoardState &board) {
        if (!settings.ha_discovery)
            return;
        std::lock_guard<std::mutex> hold(publishing);
        std::vector<int> changed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!directions_learnt)
                return; // the reads at start: start() learns them
            for (std::size_t pin = 0; pin < announced_inputs.size(); ++pin) {
                std::optional<bool> input = board.is_input(static_cast<int>(pin));
                if (settings.pins[pin] != PinUse::from_board || !input ||
                    *input == announced_inputs[pin])
                    continue;
                announced_inputs[pin] = *input;
                changed.push_back(static_cast<int>(pin));
            }
        }
        DiscoveryExtras extras = discovery_extras();
        for (int pin : changed)
            for (const Retained &m :
                 pin_messages(settings.name, pin, board.is_input(pin).value_or(true), extras))
                client->publish(m.topic, m.payload, true);
    }

    // The pins' directions as announced: those --pin gives, the others' as the model has the
    // board's tris at start (inputs when it could not be read).
    void learn_directions(const BoardState &board) {
        std::lock_guard<std::mutex> lock(mutex);
        directions_learnt = true;
        for (std::size_t pin = 0; pin < announced_inputs.size(); ++pin) {
            PinUse use = settings.pins[pin];
            announced_inputs[pin] =
                use == PinUse::input ||
                (use == PinUse::from_board && board.is_input(static_cast<int>(pin)).value_or(true));
        }
    }

    // Every state as the model has the board: published again whole at start.
    void refresh(const BoardState &board) {
        publish_state("led", board.led ? switch_state(*board.led) : "None");
        for (int channel = -1; channel < 8; ++channel)
            publish_duty(board, channel);
        for (int pin = 0; pin < 8; ++pin)
            publish_pin(board, pin);
    }

    // A change to the board, made by any client's request (or by the board's loss): its
    // state topics say so, whoever asked for it.
    void model_changed(const BoardChange &change, const BoardState &board) {
        switch (change.what) {
        case BoardChange::What::led:
            publish_state("led", board.led ? switch_state(*board.led) : "None");
            break;
        case BoardChange::What::pwm:
            publish_duty(board, change.index);
            break;
        case BoardChange::What::written:
            publish_pin(board, change.index);
            break;
        case BoardChange::What::tris:
            follow_directions(board);
            for (int pin = 0; pin < 8; ++pin)
                publish_pin(board, pin);
            break;
        case BoardChange::What::frequency:
            break; // no topic of its own
        }
    }

    void publish_duty(const BoardState &board, int channel) {
        const std::optional<int> &duty = board.pwm(channel);
        publish_state(channel < 0 ? "pwm" : "pwm/" + std::to_string(channel),
                      duty ? std::to_string(*duty) : "None");
    }

    // An output pin's topic holds the level it drives, an input's the level last read on it
    // (the pins poll); None while that is not known.
    void publish_pin(const BoardState &board, int pin) {
        std::optional<bool> level;
        std::optional<bool> input = board.is_input(pin);
        if (input && !*input) {
            level = board.output_level(pin);
        } else if (input) {
            std::lock_guard<std::mutex> lock(mutex);
            level = input_levels[static_cast<std::size_t>(pin)];
        }
        publish_state("pin/" + std::to_string(pin), level ? switch_state(*level) : "None", true);
    }

    // The answer to a request goes to the response topic the sender gave, with its correlation
    // data, and there alone: its sender reads it there, and reply would carry every answer
    // twice. Without one it goes to reply (errors always, a command's answer always).
    void answer(const AnswerTo &to, bool to_reply, const std::string &text) {
        if (!to.response_topic.empty())
            client->publish(to.response_topic, text, false, to.correlation);
        else if (to_reply)
            publish("reply", text);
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

    void retained_request(const std::string &topic) {
        std::lock_guard<std::mutex> lock(mutex);
        if (retained_request_logged)
            return;
        retained_request_logged = true;
        log("mqtt: passed over a retained message on " + shown(topic) +
            ": a request is taken only as it is sent, never from what the broker keeps (later "
            "ones go unlogged)");
    }

    void accepted(const std::string &topic) {
        std::lock_guard<std::mutex> lock(mutex);
        bad_topics.erase(std::hash<std::string>{}(topic));
    }

    // Of a message, only what its request and its answer need is kept while it waits: never
    // its payload beyond the request line, however long it came.
    void received(const Message &m) {
        if (m.topic == base + "status" || is_swept_topic(settings.name, m.topic)) {
            bool ours = m.topic.compare(0, base.size(), base) == 0;
            bool sweeping, keeps;
            {
                std::lock_guard<std::mutex> lock(mutex);
                sweeping = sweep_end >= 0;
                // Between the sweep and keeping, the sweep's subscriptions still bring the
                // bridge's own publications back: another client's there is one that repeats
                // none of them (put right at once, as it would be a moment later).
                keeps = keeping || (!sweeping && ours && !may_be_echo(m));
            }
            if (sweeping)
                swept(m);
            else if (keeps && ours)
                kept(m);
            return;
        }
        if (m.topic.compare(0, base.size(), base) != 0)
            return;
        const std::string topic = m.topic.substr(base.size());
        // Kept by the broker from before (one that sends them despite being asked not to): run
        // again on every connection, for as long as it is kept, whoever sent it.
        if (m.retained) {
            retained_request(m.topic);
            return;
        }
        const AnswerTo to = answer_to(m);
        Request request;
        kq7wire::Request steps; // the request's line read: a pin's are made in its turn
        JobQueue::Queued queued;
        std::optional<std::string> why = parse_request(topic, m.payload, request);
        if (!why && request.kind != Kind::Pin)
            why = kq7wire::parse_steps(request.line, steps);
        if (!why && steps.watch) {
            queued = queue_watch(*steps.watch, to);
        } else if (why) {
            if (topic != "command") // a command's, in its turn: see queue_refusal
                refused(topic, *why);
            // A watch's answers, a refusal too, go to its caller alone, as the renewals' do.
            bool watch =
                topic == "command" && kq7wire::is_watch_request(kq7wire::words_of(request.line));
            queued = queue_refusal(topic, *why, to, !watch || to.response_topic.empty());
        } else {
            // A set topic's message is taken once it reads well: its next refusal is logged
            // again. Said here, on the thread that refuses it, so that a refusal right behind it
            // is not passed over while it waits for the board. (A command's faults are the
            // board run's, which says when one is taken.)
            if (request.kind != Kind::Command)
                accepted(topic);
            queued = queue_request(topic, request, std::move(steps), to, deadline_of(m));
        }
        if (queued != JobQueue::Queued::taken)
            flooded(topic, to, queued == JobQueue::Queued::first_full);
    }

    // A refused message is answered in its turn, so that replies keep the order of the requests.
    // A command's refusal is logged then too, as its faults on the board are (applied): a good
    // command still waiting, taken later, would otherwise clear the log's note of it.
    JobQueue::Queued queue_refusal(const std::string &topic, const std::string &why,
                                   const AnswerTo &to, bool to_reply = true) {
        std::string reply =
            kq7wire::error_answer(EINVAL, topic == "command" ? why : topic + ": " + why);
        std::size_t bytes = job_overhead + 2 * reply.size() + topic.size() + to.bytes();
        return jobs->enqueue(
            [self = shared_from_this(), topic, why, to, reply,
             to_reply](JobQueue::Finished finished) {
                if (topic == "command")
                    self->refused(topic, why);
                self->answer(to, to_reply, reply);
                finished();
            },
            bytes, to.commander());
    }

    // When a message's sender gives up on it, if it said: caller_deadline.h has the rule.
    static std::optional<std::chrono::steady_clock::time_point> deadline_of(const Message &m) {
        CallerTime time;
        time.timeout_ms = m.timeout_ms;
        time.sent_ms = m.sent_ms;
        time.expires = m.expires;
        time.received = m.received;
        time.received_wall_ms = m.received_wall_ms;
        return caller_deadline(time);
    }

    // expires: when its sender gives up on it, if it said (deadline_of).
    JobQueue::Queued queue_request(const std::string &topic, const Request &request,
                                   kq7wire::Request steps, const AnswerTo &to,
                                   std::optional<std::chrono::steady_clock::time_point> expires) {
        std::size_t bytes = job_overhead + topic.size() + request.line.size() +
                            request.state_topic.size() + request.state.size() + to.bytes() +
                            steps.steps.size() * sizeof(kq7wire::Step);
        return jobs->enqueue(
            [self = shared_from_this(), request, steps = std::move(steps), to, topic,
             expires](JobQueue::Finished finished) mutable {
                // Its sender has given up on it: run later than that, it could overtake the
                // sender's next requests.
                if (expires && std::chrono::steady_clock::now() >= *expires) {
                    self->answer(
                        to, request.kind == Kind::Command,
                        kq7wire::error_answer(ETIMEDOUT, topic + ": expired before its turn came"));
                    finished();
                    return;
                }
                auto done = RequestMetrics::process().timed(
                    FrontEnd::mqtt, [self, request, to, topic, finished](const std::string &reply) {
                        self->applied(topic, request, to, reply);
                        finished();
                    });
                if (request.kind == Kind::Pin)
                    self->drive_pin(request, expires, done);
                else {
                    // The worker keeps to the sender's wait too: the board's, and the answer
                    // in time.
                    steps.deadline = expires;
                    self->session->take(std::move(steps), done);
                }
            },
            bytes, to.commander(),
            request.kind == Kind::Pin ? 2 * command_time : board_time(request.line));
    }

    // A watch request runs on the worker in its turn, as the socket's do.
    JobQueue::Queued queue_watch(const kq7wire::WatchRequest &watch, const AnswerTo &to) {
        std::size_t bytes = job_overhead + to.bytes() + sizeof watch + watch.reading.size() +
                            watch.poll.request.size();
        return jobs->enqueue(
            [self = shared_from_this(), watch, to](JobQueue::Finished finished) {
                kq7wire::Request request;
                request.watch = watch;
                self->session->take(
                    std::move(request),
                    // Only to its caller: the renewals would fill reply with their oks.
                    [self, to, finished](const std::string &reply) {
                        self->answer(to, to.response_topic.empty(), reply);
                        finished();
                    },
                    // A caller through the broker is told by its response topic, and its
                    // watches are leased (RemoteWatches).
                    [self, to](const kq7wire::WatchRequest &w) {
                        return self->watch_request(w, to);
                    });
            },
            bytes, to.commander(), command_time);
    }

    // On the worker's thread. The events go to the request's response topic, which is also
    // what tells one caller's watches from another's.
    std::string watch_request(const kq7wire::WatchRequest &request, const AnswerTo &to) {
        const std::string asked = request.watch ? "watch" : "unwatch";
        if (to.response_topic.empty())
            return kq7wire::error_answer(EINVAL, asked + ": needs a response topic, where the "
                                                         "events go (an MQTT 5 request)");
        std::lock_guard<std::mutex> lock(mutex);
        if (!remote)
            return kq7wire::error_answer(ENOTSUP, asked + ": this kq7d takes no watches");
        return remote->request(to.response_topic, to.correlation, request);
    }

    // The pin becomes an output: its tris bit is cleared, the others' left as they are.
    // Both steps within the sender's wait, if it said.
    void drive_pin(const Request &request, std::optional<kq7wire::Clock::time_point> expires,
                   BoardWorker::Done done) {
        kq7wire::Request tris = kq7wire::known_request("gettris");
        tris.deadline = expires;
        session->take(std::move(tris),
                      [self = shared_from_this(), request, expires, done](const std::string &tris) {
                          auto value = single_reply(tris);
                          if (!value) {
                              done(tris);
                              return;
                          }
                          kq7wire::Request drive =
                              kq7wire::known_request(pin_line(request.pin, request.on, *value));
                          drive.deadline = expires;
                          self->session->take(std::move(drive), done);
                      });
    }

    // Answered at once, as a flood comes: unless the broker is behind with the answers given
    // already, which would then wait in kq7d without bound. Logged once a flood.
    void flooded(const std::string &topic, const AnswerTo &to, bool first) {
        std::string text =
            kq7wire::error_answer(EBUSY, topic + ": too many requests waiting for the board");
        if (!to.response_topic.empty())
            client->publish_unless_behind(to.response_topic, text, to.correlation);
        else
            client->publish_unless_behind(base + "reply", text);
        if (first)
            log("mqtt: the requests waiting for the board fill what the bridge keeps (" +
                std::to_string(pending_limit >> 20) + " MiB, " +
                std::to_string(commander_time_limit.count()) + " s of the board's time a caller, " +
                std::to_string(pending_time_limit.count()) +
                " min in all); refusing more until they are done");
    }

    void applied(const std::string &topic, const Request &request, const AnswerTo &to,
                 const std::string &reply) {
        bool command = request.kind == Kind::Command;
        kq7wire::Answer got = kq7wire::parse_answer(reply);
        if (got.kind == kq7wire::Answer::Kind::error) {
            // Another topic's answer says which: its text after the topic, under the same name.
            answer(to, true,
                   command ? reply : kq7wire::error_answer(got.error, topic + ": " + got.message));
            if (command)
                refused(topic, got.message);
            return;
        }
        if (command) // a set topic's was taken as it came (received)
            accepted(topic);
        // Its states were published as it ran, from the model, as any client's request's are.
        answer(to, command, reply);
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
                auto queued = jobs->enqueue(
                    [self, i](JobQueue::Finished finished) {
                        self->session->take(
                            kq7wire::known_request(self->settings.polls[i].request),
                            RequestMetrics::process().timed(
                                FrontEnd::poll, [self, i, finished](const std::string &reply) {
                                    self->reading(i, reply);
                                    finished();
                                }));
                    },
                    job_overhead, polls_commander, board_time(settings.polls[i].request));
                lock.lock();
                if (queued != JobQueue::Queued::taken) // a flood of requests holds the queue: the
                                                       // next period tries again
                    polling[i] = false;
            }
            poll_wake.wait_until(lock, *std::min_element(due.begin(), due.end()));
        }
    }

    // A watched reading's value, told first as it is, then at each change.
    void watched(std::size_t i, long value) {
        const std::string text = std::to_string(value);
        {
            std::lock_guard<std::mutex> lock(mutex);
            readings[i] = text;
        }
        publish_state(settings.polls[i].topic, text);
        if (settings.polls[i].topic == "pins")
            publish_inputs(text);
    }

    void reading(std::size_t i, const std::string &reply) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            polling[i] = false;
            if (kq7wire::is_error_answer(reply) || (reply == readings[i] && !settings.poll_always))
                return;
            readings[i] = reply;
        }
        publish_state(settings.polls[i].topic, reply);
        if (settings.polls[i].topic == "pins")
            publish_inputs(reply);
    }

    // The levels of the input pins, each on its pin's topic, from the pins byte.
    void publish_inputs(const std::string &pins) {
        auto value = single_reply(pins);
        if (!value)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::size_t pin = 0; pin < input_levels.size(); ++pin)
                input_levels[pin] = (*value >> pin & 1) != 0;
        }
        BoardState board = worker.model().state();
        for (int pin = 0; pin < 8; ++pin)
            if (board.is_input(pin).value_or(false))
                publish_pin(board, pin);
    }
};

Bridge::Bridge(BoardWorker &worker, Watches *watches, const Settings &settings)
    : core_(std::make_shared<Core>(worker, settings)) {
    core_->watches = settings.poll_always ? nullptr : watches;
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
    // Nothing is known of the board yet: each state is published as unknown (Home Assistant's
    // None) until it is; the model tells what it knows at start.
    for (const std::string &topic : state_topics())
        core_->retained[topic] = "None";
    for (const kq7wire::Reading &poll : settings.polls)
        core_->retained[poll.topic] = "None";
    core_->polling.assign(settings.polls.size(), false);

    std::weak_ptr<Core> weak = core_;
    if (watches)
        core_->remote = std::make_unique<RemoteWatches>(
            *watches, [weak](const std::string &topic, const std::string &line,
                             const std::string &correlation) {
                if (auto core = weak.lock())
                    core->client->publish(topic, line, false, correlation);
            });
    core_->keeper = std::make_unique<RetainedKeeper>([weak](const std::string &topic) {
        if (auto core = weak.lock())
            core->repair(topic);
    });
    Core *core = core_.get();
    core->client->on_connect([core] { core->connected(); });
    core->client->on_message([core](const Message &m) { core->received(m); });
    core->client->on_subscribed([core](int id) { core->subscribed(id); });
    core->model_listener =
        worker.model().subscribe([weak](const BoardChange &change, const BoardState &board) {
            if (auto core = weak.lock())
                core->model_changed(change, board);
        });
    worker.on_state([weak](bool up) {
        if (auto core = weak.lock())
            core->board_state(up);
    });
}

Bridge::~Bridge() { stop(); }

void Bridge::set_configuration_url(const std::string &url) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->configuration_url = url;
}

void Bridge::start() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->board_up = core_->worker.board_up();
        core_->state_since = static_cast<long long>(std::time(nullptr));
    }
    BoardState board = core_->worker.model().state();
    core_->learn_directions(board);
    core_->refresh(board);
    core_->client->start();
    if (core_->settings.polls.empty())
        return;
    if (!core_->watches) {
        core_->poller = std::thread(&Core::poll_loop, core_.get());
        return;
    }
    std::weak_ptr<Core> weak = core_;
    for (std::size_t i = 0; i < core_->settings.polls.size(); ++i)
        core_->watch_ids.push_back(core_->watches->watch(
            core_->settings.polls[i], [weak, i](const std::string &, long value) {
                if (auto core = weak.lock())
                    core->watched(i, value);
            }));
}

void Bridge::stop() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping)
            return;
        core_->stopping = true;
        core_->poll_wake.notify_all();
    }
    core_->jobs->stop();
    std::unique_ptr<RemoteWatches> remote;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        remote = std::move(core_->remote);
    }
    remote.reset(); // its watches end
    core_->worker.model().unsubscribe(core_->model_listener);
    for (Watches::Id id : core_->watch_ids)
        core_->watches->unwatch(id);
    if (core_->poller.joinable())
        core_->poller.join();
    core_->client->stop(); // the broker publishes the will: offline
    core_->keeper.reset(); // its repairs hold the core: ended here, not on its own thread
}

} // namespace kq7d::mqtt
