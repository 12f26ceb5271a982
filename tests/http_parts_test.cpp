// SPDX-License-Identifier: MIT
// The page server's parts that stand alone: its options, who may use it (Host, Origin,
// password), the request lines it takes, the JSON it writes, the feed's streams, and the polled
// state learning from the page's requests on a real board worker over kq7sim.

#include "access.h"
#include "board_worker.h"
#include "event_feed.h"
#include "guesses.h"
#include "history.h"
#include "json.h"
#include "model_state.h"
#include "options.h"
#include "request_line.h"
#include "settings.h"
#include "sim_control.h"
#include "sim_process.h"
#include "watches.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

using namespace kq7d::http;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> parse(std::vector<std::string> words, kq7d::Options &options) {
    words.insert(words.begin(), "kq7d");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return kq7d::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(HttpOptions, TakeTheAddressAttachedOrAsTheNextWordOnlyWhenItIsOne) {
    struct Case {
        std::vector<std::string> words;
        const char *listen;
        const char *port;
    };
    const Case cases[] = {
        {{"--http", "/dev/ttyAMA0"}, "127.0.0.1:8080", "/dev/ttyAMA0"},
        {{"/dev/ttyAMA0", "--http"}, "127.0.0.1:8080", "/dev/ttyAMA0"},
        {{"--http", "--verbose", "/dev/ttyAMA0"}, "127.0.0.1:8080", "/dev/ttyAMA0"},
        {{"--http", "127.0.0.1:9000", "/dev/ttyAMA0"}, "127.0.0.1:9000", "/dev/ttyAMA0"},
        {{"/dev/ttyAMA0", "--http", "[::1]:9000"}, "[::1]:9000", "/dev/ttyAMA0"},
        {{"--http=localhost:0", "/dev/ttyAMA0"}, "localhost:0", "/dev/ttyAMA0"},
        {{"--http", "0.0.0.0:80", "--http-password-file", "pw", "p"}, "0.0.0.0:80", "p"},
        {{"/dev/ttyAMA0"}, "", "/dev/ttyAMA0"},
    };
    for (const Case &c : cases) {
        kq7d::Options o;
        ASSERT_EQ(parse(c.words, o), std::nullopt) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(o.http.listen, c.listen) << c.words[0] << " " << c.words[1];
        EXPECT_EQ(o.port, c.port) << c.words[0] << " " << c.words[1];
    }
    kq7d::Options o;
    ASSERT_EQ(parse({"--http", "--http-watch", "a2d/3=200ms", "--http-watch", "pins=1s",
                     "--http-cert", "c.pem", "--http-key", "k.pem", "p"},
                    o),
              std::nullopt);
    ASSERT_EQ(o.http.watches.size(), 2u);
    EXPECT_EQ(o.http.watches[0].request, "a2d 3");
    EXPECT_EQ(o.http.watches[1].period, 1s);
    EXPECT_EQ(o.http.cert_file, "c.pem");
    EXPECT_EQ(o.http.key_file, "k.pem");
}

TEST(HttpOptions, RefuseWhatCannotWorkOrIsUnsafe) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--http", "0.0.0.0:8080", "p"}, "give a password with --http-password-file"},
        {{"--http", "[::]:8080", "p"}, "give a password"},
        {{"--http", "192.168.1.2:8080", "p"}, "give a password"},
        {{"--http=", "p"}, "is not ADDRESS:PORT"},
        {{"--http", "pi.local:8080", "p"}, "a name other than localhost is not taken"},
        {{"--http", "127.0.0.1:65536", "p"}, "port '65536' is not a number in 0..65535"},
        // Beyond long too: refused as out of range, never thrown.
        {{"--http", "127.0.0.1:99999999999999999999", "p"},
         "port '99999999999999999999' is not a number in 0..65535"},
        {{"--http", "[::1:80", "p"}, "is not ADDRESS:PORT"},
        {{"--http", "[zz]:80", "p"}, "is not an IPv6 address"},
        {{"--http-watch", "a2d/3=1s", "p"}, "the --http-* options need --http"},
        {{"--http-password-file", "pw", "p"}, "need --http"},
        {{"--http", "--http-cert", "c.pem", "p"}, "--http-cert and --http-key go together"},
        {{"--http", "--http-watch", "a2d/8=1s", "p"}, "--http-watch: a2d: channel 8"},
        {{"--http", "--http-watch", "pins=1s", "--http-watch", "pins=2s", "p"},
         "pins is watched twice"},
        {{"--http", "--http-watch", "eeprom=1s", "p"}, "is not a reading"},
    };
    for (const auto &[words, message] : cases) {
        kq7d::Options o;
        std::string error = parse(words, o).value_or("(taken)");
        EXPECT_NE(error.find(message), std::string::npos)
            << words[0] << " " << words[1] << ": " << error;
    }
}

TEST(ListenAddress, KnowsWhatOnlyThisMachineReaches) {
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1:8080", true}, {"127.1.2.3:1", true},          {"localhost:80", true},
        {"[::1]:8080", true},     {"[::ffff:127.0.0.1]:1", true}, {"0.0.0.0:8080", false},
        {"[::]:8080", false},     {"10.0.0.1:80", false},         {"[fe80::1]:80", false},
    };
    for (auto [text, loopback] : cases) {
        ListenAddress a;
        ASSERT_EQ(parse_listen_address(text, a), std::nullopt) << text;
        EXPECT_EQ(a.loopback, loopback) << text;
    }
    ListenAddress six;
    ASSERT_EQ(parse_listen_address("[::1]:8080", six), std::nullopt);
    EXPECT_TRUE(six.ipv6);
}

TEST(Access, HostIsLoopbackOnlyForThisMachinesNames) {
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LOCALHOST", true},
        {"[::1]:8080", true},
        {"127.9.9.9", true},
        {"evil.example:8080", false},
        {"localhost.evil.example", false},
        {"128.0.0.1:8080", false},
        {"[::2]:8080", false},
        {"", false},
        {"[::1", false},
        // Read strictly: what follows the host is a port of digits, or nothing.
        {"localhost:8080@evil.example", false},
        {"127.0.0.1:8080@evil.example", false},
        {"localhost@evil.example", false},
        {"localhost:80/x", false},
        {"localhost:", false},
        {"localhost:99999", false},
        {"localhost :8080", false},
        {"[::1]x", false},
        {"[::1]:80", true},
    };
    for (auto [host, loopback] : cases)
        EXPECT_EQ(host_is_loopback(host), loopback) << host;
}

TEST(Access, SameOriginIsTheHostTheRequestWasSentTo) {
    using O = std::optional<std::string>;
    const std::tuple<O, O, bool> cases[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://pi.local", "pi.local", true},
        {"http://PI.local:8080", "pi.LOCAL:8080", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false}, // another port: another origin
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080.evil.example", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"file://", "127.0.0.1:8080", false},
        {std::nullopt, "127.0.0.1:8080", false}, // no Origin: not taken
        {"http://127.0.0.1:8080", std::nullopt, false},
        {"http://", "", false},
        {"http://localhost:8080@evil.example", "localhost:8080@evil.example", false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
    };
    for (const auto &[origin, host, same] : cases)
        EXPECT_EQ(same_origin(origin, host), same)
            << origin.value_or("-") << " / " << host.value_or("-");
}

// The scheme is the server's: an https:// Origin is not the plain-HTTP page's, nor the reverse.
TEST(Access, SameOriginHasTheServersScheme) {
    const std::tuple<const char *, bool, bool> cases[] = {
        {"http://127.0.0.1:8080", false, true}, {"https://127.0.0.1:8080", false, false},
        {"https://127.0.0.1:8080", true, true}, {"http://127.0.0.1:8080", true, false},
        {"HTTPS://127.0.0.1:8080", true, true},
    };
    for (const auto &[origin, tls, same] : cases)
        EXPECT_EQ(same_origin(std::string(origin), std::string("127.0.0.1:8080"), tls), same)
            << origin << (tls ? " on TLS" : " on plain HTTP");
}

TEST(Access, PasswordMatchesOnlyItself) {
    EXPECT_TRUE(password_matches("s3cret", "s3cret"));
    for (const char *wrong : {"", "s3cre", "s3cret!", "S3cret", "s3cres", "s3crets3cret"})
        EXPECT_FALSE(password_matches(wrong, "s3cret")) << wrong;
    EXPECT_FALSE(password_matches("", "")); // no password is never a good one
}

// An address's wrong passwords: the first few refused at once, then each later, then the
// address locked out; another address is counted apart, and a right password forgets.
TEST(Guesses, SlowThenLockOutAnAddressThatGuesses) {
    using namespace std::chrono_literals;
    Guesses g;
    auto t = Guesses::Clock::now();
    std::vector<long> pauses;
    for (int i = 0; i < Guesses::limit - 1; ++i)
        pauses.push_back(static_cast<long>(g.wrong("10.0.0.1", t).count()));
    EXPECT_EQ(pauses, (std::vector<long>{0, 0, 0, 0, 0, 250, 500, 1000, 2000, 2000, 2000}));
    EXPECT_EQ(g.locked_out("10.0.0.1", t).count(), 0);
    g.wrong("10.0.0.1", t); // the limit
    EXPECT_EQ(g.locked_out("10.0.0.1", t + 1s), Guesses::lockout - 1s);
    EXPECT_EQ(g.locked_out("10.0.0.2", t).count(), 0);
    EXPECT_EQ(g.wrong("10.0.0.2", t).count(), 0);
    EXPECT_EQ(g.locked_out("10.0.0.1", t + Guesses::lockout).count(), 0); // over
    // A right password forgets them; a quiet window too.
    for (int i = 0; i < Guesses::free_guesses; ++i)
        g.wrong("10.0.0.3", t);
    g.right("10.0.0.3");
    EXPECT_EQ(g.wrong("10.0.0.3", t).count(), 0);
    for (int i = 0; i < Guesses::free_guesses; ++i)
        g.wrong("10.0.0.4", t);
    EXPECT_EQ(g.wrong("10.0.0.4", t + Guesses::window + 1s).count(), 0);
}

TEST(Json, StringsAreEscaped) {
    EXPECT_EQ(json_string("a2d 3"), "\"a2d 3\"");
    EXPECT_EQ(json_string("say \"hi\" \\ there"), "\"say \\\"hi\\\" \\\\ there\"");
    EXPECT_EQ(json_string(std::string("a\nb\x01\x7f", 5)), "\"a\\nb\\u0001\\u007f\"");
    EXPECT_EQ(json_string("pâte"), "\"pâte\"");
    EXPECT_EQ(json_number(15), "15");
    EXPECT_EQ(json_number(std::nullopt), "null");
}

TEST(RequestLine, OneGoodLineIsTakenAndNothingElse) {
    const std::pair<const char *, const char *> good[] = {
        {"setled 1", "setled 1"},
        {"setled 1\n", "setled 1"},
        {"a2d 3 gettris\r\n", "a2d 3 gettris"},
        {"pwm -1 128 0  # half", "pwm -1 128 0  # half"},
    };
    for (auto [body, line] : good) {
        std::string taken;
        EXPECT_EQ(check_request_line(body, taken), std::nullopt) << body;
        EXPECT_EQ(taken, line);
    }
    const std::pair<std::string, const char *> bad[] = {
        {"", "empty"},
        {"# only a comment", "empty"},
        {"setled 1\nsetled 0", "one request line"},
        {"setled 1\rsetled 0", "one request line"},
        {std::string("setled 1\0", 9), "one request line"},
        {"high 9", "high: pin 9 is out of range 0..7"},
        {"frobnicate", "unknown command 'frobnicate'"},
    };
    for (const auto &[body, message] : bad) {
        std::string taken = "untouched";
        std::string error = check_request_line(body, taken).value_or("(taken)");
        EXPECT_NE(error.find(message), std::string::npos) << body << ": " << error;
        EXPECT_EQ(taken, "untouched");
    }
    EXPECT_TRUE(changes_state("setled 1"));
    EXPECT_TRUE(changes_state("a2d 3 high 2"));
    EXPECT_FALSE(changes_state("a2d 3 gettris sleep 10"));
}

// A stream as the server's connection uses it: what waits is taken; with nothing, the
// connection is suspended and woken once when more comes.
struct Connection {
    std::shared_ptr<EventFeed::Stream> stream;
    int suspended = 0;
    int woken = 0;
    std::string received;
    long take() {
        char buf[100000];
        long n = stream->take(buf, sizeof buf, [this] { ++suspended; });
        if (n > 0)
            received.append(buf, static_cast<std::size_t>(n));
        return n;
    }
};

TEST(EventFeed, StartsWithTheStateThenSendsEachChangeAndWakesOnce) {
    EventFeed feed("/dev/ttyAMA0", {"pins", "led"});
    Connection c;
    c.stream = feed.open([&c] { ++c.woken; });
    ASSERT_TRUE(c.stream);
    EXPECT_GT(c.take(), 0);
    EXPECT_NE(c.received.find("event: state\ndata: {\"port\":\"/dev/ttyAMA0\",\"board\":\"online\","
                              "\"readings\":{\"pins\":null,\"led\":null}}\n\n"),
              std::string::npos)
        << c.received;
    EXPECT_EQ(c.take(), 0);
    EXPECT_EQ(c.suspended, 1);
    feed.changed({"pins", 15});
    feed.changed({"led", 1}); // the connection was woken already: not again
    EXPECT_EQ(c.woken, 1);
    c.received.clear();
    EXPECT_GT(c.take(), 0);
    EXPECT_EQ(c.received, "event: reading\ndata: {\"name\":\"pins\",\"value\":15}\n\n"
                          "event: reading\ndata: {\"name\":\"led\",\"value\":1}\n\n");
    feed.board_state(false);
    feed.answered("setled 1", "ok");
    EXPECT_NE(feed.state_json().find("\"board\":\"offline\",\"readings\":{\"pins\":15,\"led\":1}"),
              std::string::npos);
    c.received.clear();
    c.take();
    EXPECT_EQ(c.received, "event: board\ndata: {\"online\":false}\n\n"
                          "event: request\ndata: {\"request\":\"setled 1\",\"answer\":\"ok\"}\n\n");
    // A take of a bit at a time gets it all, in order.
    feed.heartbeat();
    char byte;
    EXPECT_EQ(c.stream->take(&byte, 1, [] {}), 1);
    EXPECT_EQ(byte, ':');
    EXPECT_EQ(c.stream->take(&byte, 1, [] {}), 1);
    EXPECT_EQ(c.stream->take(&byte, 1, [] {}), 1);
    EXPECT_EQ(c.take(), 0);

    feed.end();
    EXPECT_EQ(c.woken, 2);
    EXPECT_EQ(c.take(), -1);
    EXPECT_FALSE(feed.open([] {})); // no new stream once ended
}

TEST(EventFeed, LimitsItsStreamsAndLetsASlowOneGo) {
    EventFeed feed("p", {"a2d/3"}, {2, 1000});
    auto one = feed.open([] {});
    auto two = feed.open([] {});
    ASSERT_TRUE(one && two);
    EXPECT_FALSE(feed.open([] {}));
    feed.close(two);
    EXPECT_EQ(feed.clients(), 1u);
    Connection fast;
    fast.stream = feed.open([] {});
    ASSERT_TRUE(fast.stream);
    fast.take();
    for (int i = 0; i < 100; ++i) { // one never takes anything: it is ended, not grown
        feed.changed({"a2d/3", i});
        fast.take();
    }
    Connection slow;
    slow.stream = one;
    long n;
    while ((n = slow.take()) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_NE(fast.received.find("\"value\":99"), std::string::npos);
}

// A page that connects is sent the plotted readings' past after the state: a reload shows the
// last minutes, not an empty plot.
TEST(EventFeed, APageThatConnectsGetsThePlottedReadingsHistory) {
    EventFeed feed("p", {"a2d/3", "counter", "led"});
    feed.changed({"a2d/3", 10});
    feed.changed({"a2d/3", std::nullopt}); // the board was lost: a gap, not a 0
    feed.changed({"a2d/3", 12});
    feed.changed({"counter", 7});
    feed.changed({"led", 1}); // an output: no plot, no history
    Connection c;
    c.stream = feed.open([] {});
    c.take();
    std::size_t state = c.received.find("event: state\n");
    std::size_t at = c.received.find("event: history\ndata: {\"span_ms\":900000,\"readings\":{");
    ASSERT_NE(at, std::string::npos) << c.received;
    EXPECT_LT(state, at);
    std::string history = c.received.substr(at);
    auto a2d = history.find("\"a2d/3\":[[");
    ASSERT_NE(a2d, std::string::npos) << history;
    EXPECT_NE(history.find(",10],[", a2d), std::string::npos) << history;
    EXPECT_NE(history.find(",null],[", a2d), std::string::npos) << history;
    EXPECT_NE(history.find(",12]]", a2d), std::string::npos) << history;
    EXPECT_NE(history.find("\"counter\":[["), std::string::npos) << history;
    EXPECT_EQ(history.find("\"led\""), std::string::npos) << history;
}

TEST(History, KeepsItsSpanAndAtMostItsSamplesOverTheWholeSpan) {
    using namespace std::chrono;
    History history({seconds(60), 100});
    const History::Clock::time_point start{};
    // 1000 samples over 50 s, one each 50 ms: ten times what it keeps.
    for (int i = 0; i < 1000; ++i)
        history.add({"a2d/0", i}, start + milliseconds(50 * i));
    EXPECT_LE(history.size("a2d/0"), 100u);
    EXPECT_GE(history.size("a2d/0"), 50u);
    const auto now = start + milliseconds(50 * 999);
    std::string json = history.json(now);
    // The span's start is still there (thinned, not dropped), and the last sample at age 0.
    EXPECT_EQ(json.compare(0, 18, "{\"a2d/0\":[[49950,0"), 0) << json;
    EXPECT_NE(json.find("[0,999]]}"), std::string::npos) << json;
    // Samples older than the span are gone, at the next add and from what is sent.
    history.add({"a2d/0", 5}, now + seconds(30));
    json = history.json(now + seconds(30));
    EXPECT_EQ(json.find("[79950,"), std::string::npos) << json;
    EXPECT_NE(json.find("[0,5]]}"), std::string::npos) << json;
    EXPECT_EQ(history.json(now + seconds(200)), "{\"a2d/0\":[]}");
    // Only what the page plots is kept.
    history.add({"pwm/3", 9}, now);
    history.add({"tris", 9}, now);
    EXPECT_EQ(history.size("pwm/3") + history.size("tris"), 0u);
}

// The polled state on a real board worker, with kq7sim as the board.
class Recorder : public StateSource::Listener {
  public:
    void changed(const Reading &r) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(r.name + "=" + (r.value ? std::to_string(*r.value) : "?"));
        news.notify_all();
    }
    void board_state(bool up) override { changed({"board", up}); }
    bool wait_for(const std::string &what) {
        std::unique_lock<std::mutex> lock(mutex);
        return news.wait_for(
            lock, 10s, [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(seen, {});
    }
    std::mutex mutex;
    std::condition_variable news;
    std::vector<std::string> seen;
};

// The page's state is the daemon's: what any client sets shows (the LED and the duties too,
// which the board cannot be asked for), and the readings polled once, shared with the socket's
// watchers.
TEST(ModelState, ShowsWhatAnyClientDidAndTheSharedPolls) {
    char dir[] = "/tmp/kq7-page-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string control = std::string(dir) + "/control";
    SimProcess sim({"--a2d", "3=700", "--counter", "42", "--control", control});
    kq7d::BoardWorker worker({sim.path, 2000, false, false});
    kq7d::Watches watches(worker);
    std::vector<kq7wire::Reading> asked(1);
    ASSERT_EQ(kq7wire::parse_poll("a2d/3=50ms", asked[0]), std::nullopt);
    ModelState state(worker, watches, ModelState::polls_for(asked));
    auto names = state.readings();
    EXPECT_EQ(names, (std::vector<std::string>{"tris", "pins", "counter", "a2d/3", "led", "pwm",
                                               "pwm/0", "pwm/1", "pwm/2", "pwm/3", "pwm/4", "pwm/5",
                                               "pwm/6", "pwm/7"}));
    ASSERT_EQ(worker.start(), std::nullopt);
    Recorder r;
    state.start(r);
    EXPECT_TRUE(r.wait_for("board=1"));
    EXPECT_TRUE(r.wait_for("tris=255"));
    EXPECT_TRUE(r.wait_for("led=?")); // not known until set
    EXPECT_TRUE(r.wait_for("counter=42"));
    EXPECT_TRUE(r.wait_for("a2d/3=700"));
    EXPECT_TRUE(r.wait_for("pins=0"));
    EXPECT_EQ(watches.polled(), 3u);
    // A channel is told at each sample, for its plot; the rest only when they change.
    r.taken();
    std::this_thread::sleep_for(300ms);
    auto later = r.taken();
    EXPECT_GE(std::count(later.begin(), later.end(), "a2d/3=700"), 2);
    EXPECT_EQ(std::count(later.begin(), later.end(), "tris=255"), 0);
    EXPECT_EQ(std::count(later.begin(), later.end(), "pins=0"), 0);

    // Another client, not the page: its requests show all the same.
    auto ask = [&](const std::string &line) {
        std::promise<std::string> done;
        worker.submit(kq7wire::known_request(line),
                      [&](const std::string &a) { done.set_value(a); });
        return done.get_future().get();
    };
    ASSERT_EQ(ask("setled 1 pwm 2 90 0 pwm -1 201 settris 0x0f"), "ok");
    EXPECT_TRUE(r.wait_for("led=1"));
    EXPECT_TRUE(r.wait_for("pwm/2=90"));
    EXPECT_TRUE(r.wait_for("pwm=200"));
    EXPECT_TRUE(r.wait_for("tris=15"));
    ASSERT_EQ(ask("resetall"), "ok");
    EXPECT_TRUE(r.wait_for("led=0")); // the reset state is known
    EXPECT_TRUE(r.wait_for("pwm/2=0"));
    EXPECT_TRUE(r.wait_for("tris=255"));
    // The world's change reaches the page through the shared poll.
    SimControl world(control);
    ASSERT_EQ(world.ask("pin 1 1"), "ok");
    EXPECT_TRUE(r.wait_for("pins=2"));
    // A request through the page has the pins read again at once, not a period later (the
    // default, 500 ms, is longer than the wait below).
    ASSERT_EQ(ask("settris 0 setpins 0x30"), "ok");
    state.requested("settris 0 setpins 0x30", "ok");
    std::this_thread::sleep_for(200ms);
    auto soon = r.taken();
    EXPECT_NE(std::find(soon.begin(), soon.end(), "pins=48"), soon.end());

    state.stop();
    EXPECT_EQ(watches.polled(), 0u); // its polls end with it
    r.taken();
    ASSERT_EQ(ask("setled 0"), "ok");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(r.taken().empty()); // nothing told after stop
    worker.stop();
    std::filesystem::remove_all(dir);
}

} // namespace
