// SPDX-License-Identifier: MIT
// The MQTT bridge's parts that need no broker: broker URLs, what each topic's payload becomes,
// --poll readings with their periods, kq7d's --mqtt options, the password file, where answers may
// go and the Home Assistant discovery messages.

#include "broker_url.h"
#include "caller_deadline.h"
#include "discovery.h"
#include "options.h"
#include "payload.h"
#include "requests.h"
#include "retained_sweep.h"
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace kq7d::mqtt;
using namespace std::chrono_literals;

namespace {

struct UrlCase {
    const char *text;
    bool tls;
    const char *host;
    int port;
};

TEST(BrokerUrl, ReadsHostPortAndTls) {
    const UrlCase cases[] = {
        {"mqtt://broker.lan", false, "broker.lan", 1883},
        {"mqtts://broker.lan", true, "broker.lan", 8883},
        {"mqtt://127.0.0.1:1884", false, "127.0.0.1", 1884},
        {"mqtts://h:1", true, "h", 1},
        {"mqtt://h:65535/", false, "h", 65535},
        {"mqtt://[::1]", false, "::1", 1883},
        {"mqtts://[fe80::1]:9000", true, "fe80::1", 9000},
    };
    for (const UrlCase &c : cases) {
        BrokerUrl url;
        EXPECT_EQ(parse_broker_url(c.text, url), std::nullopt) << c.text;
        EXPECT_EQ(url.tls, c.tls) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
    }
}

TEST(BrokerUrl, RefusesWhatIsNoBroker) {
    const std::pair<const char *, const char *> cases[] = {
        {"broker.lan", "is not an mqtt:// or mqtts:// URL"},
        {"http://broker.lan", "is not an mqtt:// or mqtts:// URL"},
        {"mqtt://", "names no broker"},
        {"mqtt://:1883", "names no broker"},
        {"mqtt://h:0", "port '0' is not a number in 1..65535"},
        {"mqtt://h:65536", "port '65536'"},
        {"mqtt://h:", "port ''"},
        {"mqtt://h:0x10", "port '0x10'"},
        {"mqtt://h/topic", "has no path"},
        {"mqtt://bad host", "is not a host name"},
        {"mqtt://[::1", "unclosed '['"},
        {"mqtt://[::1]x", "unexpected 'x'"},
        {"mqtt://user:secret@h", "--mqtt-password-file"},
        {"mqtt://user@h:1883/", "give the user with --mqtt-user"},
        {"mqtt://h/a/b", "has no path"},
    };
    for (auto [text, message] : cases) {
        BrokerUrl url;
        auto error = parse_broker_url(text, url);
        ASSERT_TRUE(error) << text;
        EXPECT_NE(error->find(message), std::string::npos) << text << ": " << *error;
    }
}

struct Translation {
    const char *topic;
    std::string payload;
    const char *line; // for a pin: pin_line of an all-input board
    const char *state_topic;
    const char *state;
};

TEST(Requests, EachTopicBecomesItsLineAndState) {
    const Translation cases[] = {
        {"command", "a2d 3  check", "a2d 3  check", "", ""},
        {"command", "  setled 1\r\n", "setled 1", "", ""},
        {"led/set", "ON", "setled 1", "led", "ON"},
        {"led/set", "off", "setled 0", "led", "OFF"},
        {"led/set", "1", "setled 1", "led", "ON"},
        {"pin/3/set", "1", "settris 247 high 3", "pin/3", "ON"},
        {"pin/0/set", "OFF", "settris 254 low 0", "pin/0", "OFF"},
        {"pin/7/set", " On ", "settris 127 high 7", "pin/7", "ON"},
        {"pwm/set", "200", "pwm -1 200 0", "pwm", "200"},
        // The main output's command drops bit 0 of the duty: the state is what the board got.
        {"pwm/set", "201", "pwm -1 201 0", "pwm", "200"},
        {"pwm/set", "0xff", "pwm -1 255 0", "pwm", "254"},
        {"pwm/set", "ON", "pwm -1 255 0", "pwm", "254"},
        {"pwm/set", "OFF", "pwm -1 0 0", "pwm", "0"},
        // A duty of 1 would drop to 0, off: the least above it is driven, so that a light's
        // least brightness keeps it on.
        {"pwm/set", "1", "pwm -1 2 0", "pwm", "2"},
        {"pwm/set", "2", "pwm -1 2 0", "pwm", "2"},
        {"pwm/set", "3", "pwm -1 3 0", "pwm", "2"},
        {"pwm/set", "254", "pwm -1 254 0", "pwm", "254"},
        {"pwm/set", "255", "pwm -1 255 0", "pwm", "254"},
        {"pwm/0/set", "1", "pwm 0 1 0", "pwm/0", "1"},
        {"pwm/0/set", "255", "pwm 0 255 0", "pwm/0", "255"},
        {"pwm/0/set", "201", "pwm 0 201 0", "pwm/0", "201"},
        {"pwm/7/set", "0", "pwm 7 0 0", "pwm/7", "0"},
    };
    for (const Translation &c : cases) {
        Request r;
        ASSERT_EQ(parse_request(c.topic, c.payload, r), std::nullopt)
            << c.topic << " " << c.payload;
        std::string line = r.kind == Kind::Pin ? pin_line(r.pin, r.on, 0xFF) : r.line;
        EXPECT_EQ(line, c.line) << c.topic << " " << c.payload;
        EXPECT_EQ(r.state_topic, c.state_topic) << c.topic << " " << c.payload;
        EXPECT_EQ(r.state, c.state) << c.topic << " " << c.payload;
    }
}

TEST(Requests, BadPayloadsAndTopicsAreRefusedWithTheReason) {
    struct Refusal {
        const char *topic;
        std::string payload;
    };
    const std::pair<Refusal, const char *> cases[] = {
        {{"pwm/set", "abc"}, "'abc' is not a number"},
        {{"pwm/set", "-1"}, "pwm: duty -1 is out of range 0..255"},
        {{"pwm/set", "256"}, "pwm: duty 256 is out of range 0..255"},
        {{"pwm/3/set", "ON"}, "'ON' is not a number"}, // only the main output is a light
        {{"pwm/8/set", "1"}, "pwm: channel 8 is out of range"},
        {{"pwm/-1/set", "1"}, "'-1' is not a channel number"},
        {{"pin/8/set", "1"}, "high: pin 8 is out of range 0..7"},
        {{"pin/x/set", "1"}, "'x' is not a pin number"},
        {{"pin/3/set", "2"}, "'2' is not 0, 1, ON or OFF"},
        {{"led/set", "yes"}, "'yes' is not 0, 1, ON or OFF"},
        {{"led/set", ""}, "payload is empty"},
        {{"led/set", " \r\n"}, "payload is empty"},
        {{"led/set", std::string(33, '1')}, "payload of 33 bytes is longer than 32"},
        {{"pwm/set", std::string("1\0", 2)}, "binary"},
        {{"pwm/set", "\x81"}, "binary"},
        {{"command", "setled 1\nsetled 0"}, "binary"}, // one request is one line
        {{"command", "setled 1\tsetled 0"}, "binary"},
        {{"command", std::string(4097, 'a')}, "payload of 4097 bytes is longer than 4096"},
        {{"pwm/set/extra", "1"}, "not a topic"},
        // One topic per pin and channel: a number as the state topics spell it, nothing else.
        {{"pin/00/set", "1"}, "'00' is not a pin number"},
        {{"pin/03/set", "1"}, "'03' is not a pin number"},
        {{"pin/+3/set", "1"}, "'+3' is not a pin number"},
        {{"pwm/00/set", "1"}, "'00' is not a channel number"},
        {{"pwm/07/set", "1"}, "'07' is not a channel number"},
    };
    for (const auto &[c, message] : cases) {
        Request r;
        auto error = parse_request(c.topic, c.payload, r);
        ASSERT_TRUE(error) << c.topic << " " << c.payload;
        EXPECT_NE(error->find(message), std::string::npos) << c.topic << ": " << *error;
    }
    Request r;
    EXPECT_EQ(parse_request("command", std::string(4095, ' ') + "x", r), std::nullopt);
}

TEST(Requests, AnswersGoToNoResponseTopicUnderTheBridgesTopics) {
    const std::pair<const char *, bool> cases[] = {
        {"answers/me", true},
        {"kq7", true},
        {"kq7x/test/pin/5/set", true},
        {"me/kq7/test/pin/5/set", true},
        {"/kq7/test/pin/5/set", true},
        {"KQ7/test/pin/5/set", true},
        {"homeassistant", true},
        {"kq7/", false},
        {"kq7/test/pin/5/set", false},
        {"kq7/test/command", false},
        {"kq7/test/status", false},
        {"kq7/other/led/set", false},
        {"homeassistant/switch/kq7_test/led/config", false},
        {"homeassistant/status", false},
    };
    for (auto [topic, taken] : cases)
        EXPECT_EQ(check_response_topic(topic) == std::nullopt, taken) << topic;
    EXPECT_EQ(check_response_topic("kq7/test/reply"), "answers go to no topic under kq7/");
}

TEST(Requests, APinBecomesAnOutputLeavingTheOthersAsTheyAre) {
    EXPECT_EQ(pin_line(3, true, 0xFF), "settris 247 high 3");
    EXPECT_EQ(pin_line(4, true, 0xF7), "settris 231 high 4");
    EXPECT_EQ(pin_line(3, false, 0xE7), "low 3"); // already an output: tris left alone
    EXPECT_EQ(pin_line(0, true, 0x00), "high 0");
}

TEST(Poll, ReadsTheReadingAndItsPeriod) {
    const std::tuple<const char *, const char *, const char *, std::chrono::milliseconds> cases[] =
        {{"a2d/3=1s", "a2d/3", "a2d 3", 1000ms},
         {"a2d/0=10ms", "a2d/0", "a2d 0", 10ms},
         {"pins=200ms", "pins", "getpins", 200ms},
         {"counter=5min", "counter", "counter", 300000ms},
         {"counter=1440min", "counter", "counter", 86400000ms}};
    for (auto [text, topic, request, period] : cases) {
        kq7wire::Reading poll;
        ASSERT_EQ(kq7wire::parse_poll(text, poll), std::nullopt) << text;
        EXPECT_EQ(poll.topic, topic);
        EXPECT_EQ(poll.request, request);
        EXPECT_EQ(poll.period, period);
    }
    const std::pair<const char *, const char *> bad[] = {
        {"a2d/3", "is not READING=PERIOD"},
        {"a2d/8=1s", "a2d: channel 8 is out of range 0..7"},
        {"a2d/=1s", "'' is not a channel number"},
        {"a2d/x=1s", "'x' is not a channel number"},
        {"eeprom=1s", "'eeprom' is not a reading"},
        {"pins=1", "'1' is not a period"},
        {"pins=1h", "'1h' is not a period"},
        {"pins=ms", "'ms' is not a period"},
        {"pins=9ms", "period 9ms is not in 10ms..24h"},
        {"pins=1441min", "period 1441min is not in 10ms..24h"},
    };
    for (auto [text, message] : bad) {
        kq7wire::Reading poll;
        auto error = kq7wire::parse_poll(text, poll);
        ASSERT_TRUE(error) << text;
        EXPECT_NE(error->find(message), std::string::npos) << text << ": " << *error;
    }
}

std::optional<std::string> parse(std::vector<std::string> words, kq7d::Options &options) {
    words.insert(words.begin(), "kq7d");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return kq7d::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(MqttOptions, FillTheBridgesSettings) {
    kq7d::Options o;
    ASSERT_EQ(parse({"--mqtt", "mqtts://b:8884", "--mqtt-name", "lab-1", "--mqtt-user", "u",
                     "--mqtt-password-file", "/etc/kq7/pw", "--mqtt-cafile", "/etc/kq7/ca.pem",
                     "--poll", "a2d/3=1s", "--poll", "pins=200ms", "--poll-always",
                     "--ha-discovery", "/dev/ttyAMA0"},
                    o),
              std::nullopt);
    EXPECT_EQ(o.mqtt.url, "mqtts://b:8884");
    EXPECT_EQ(o.mqtt.name, "lab-1");
    EXPECT_EQ(o.mqtt.user, "u");
    EXPECT_EQ(o.mqtt.password_file, "/etc/kq7/pw");
    EXPECT_EQ(o.mqtt.cafile, "/etc/kq7/ca.pem");
    ASSERT_EQ(o.mqtt.polls.size(), 2u);
    EXPECT_EQ(o.mqtt.polls[1].request, "getpins");
    EXPECT_TRUE(o.mqtt.poll_always);
    EXPECT_TRUE(o.mqtt.ha_discovery);
    for (PinUse use : o.mqtt.pins)
        EXPECT_EQ(use, PinUse::from_board);

    kq7d::Options pins;
    ASSERT_EQ(parse({"--mqtt", "mqtt://b", "--pin", "0=output", "--pin", "7=input", "p"}, pins),
              std::nullopt);
    EXPECT_EQ(pins.mqtt.pins[0], PinUse::output);
    EXPECT_EQ(pins.mqtt.pins[7], PinUse::input);
    EXPECT_EQ(pins.mqtt.pins[3], PinUse::from_board);

    kq7d::Options d;
    ASSERT_EQ(parse({"--mqtt", "mqtt://b", "/dev/ttyAMA0"}, d), std::nullopt);
    EXPECT_EQ(d.mqtt.name, default_name("/dev/ttyAMA0"));
    EXPECT_NE(d.mqtt.name.find("-ttyAMA0"), std::string::npos);
    EXPECT_EQ(check_name(d.mqtt.name), std::nullopt);

    kq7d::Options none;
    ASSERT_EQ(parse({"/dev/ttyAMA0"}, none), std::nullopt);
    EXPECT_EQ(none.mqtt.url, ""); // no bridge
}

TEST(MqttOptions, RefuseWhatCannotWork) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"--mqtt", "tcp://b", "p"}, "--mqtt: 'tcp://b' is not an mqtt://"},
        {{"--mqtt", "mqtt://u:pw@b", "p"}, "--mqtt-password-file"},
        {{"--poll", "a2d/3=1s", "p"}, "need --mqtt URL"},
        {{"--ha-discovery", "p"}, "need --mqtt URL"},
        {{"--pin", "3=input", "p"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--pin", "8=input", "p"}, "--pin: '8=input' is not N=output"},
        {{"--mqtt", "mqtt://b", "--pin", "3", "p"}, "--pin: '3' is not N=output"},
        {{"--mqtt", "mqtt://b", "--pin", "03=input", "p"}, "--pin: '03=input'"},
        {{"--mqtt", "mqtt://b", "--pin", "3=in", "p"}, "--pin: 'in' is neither output nor input"},
        {{"--mqtt", "mqtt://b", "--pin", "3=input", "--pin", "3=output", "p"},
         "--pin: pin 3 is given twice"},
        {{"--mqtt", "mqtt://b", "--poll", "a2d/9=1s", "p"}, "--poll: a2d: channel 9"},
        {{"--mqtt", "mqtt://b", "--poll", "pins=1s", "--poll", "pins=2s", "p"},
         "--poll: pins is polled twice"},
        {{"--mqtt", "mqtt://b", "--mqtt-cafile", "ca.pem", "p"}, "needs an mqtts:// URL"},
        {{"--mqtt", "mqtt://b", "--mqtt-password-file", "pw", "p"}, "needs --mqtt-user"},
        {{"--mqtt", "mqtt://b", "--mqtt-name", "a/b", "p"}, "may hold no '/'"},
        {{"--mqtt", "mqtt://b", "--mqtt-name", "a+", "p"}, "may hold no"},
        {{"--mqtt", "mqtt://b", "--mqtt-name", "", "p"}, "a name of 1 to 64"},
        // Home Assistant's ids take letters, digits, '_' and '-' only: a name with any other
        // character would have to be changed to make them, and would share them with another.
        {{"--mqtt", "mqtt://b", "--mqtt-name", "lab.1", "--ha-discovery", "p"},
         "--ha-discovery: the name 'lab.1' may hold only letters, digits, '_' and '-'"},
        {{"--mqtt", "mqtt://b", "--ha-discovery", "--mqtt-name", "lab:1", "p"}, "'lab:1'"},
    };
    for (const auto &[words, message] : cases) {
        kq7d::Options o;
        std::string error = parse(words, o).value_or("(taken)");
        EXPECT_NE(error.find(message), std::string::npos)
            << words[0] << " " << words[1] << ": " << error;
    }
}

// Every name kq7d takes with --ha-discovery has topics and ids of its own: no two boards share a
// discovery topic, a unique_id or a device.
TEST(MqttOptions, NamesMakeTopicsAndIdsOneToOne) {
    const std::pair<const char *, bool> names[] = {
        {"lab_1", true},  {"lab-1", true},  {"lab1", true},   {"Lab_1", true},  {"lab__1", true},
        {"lab_", true},   {"_lab1", true},  {"lab.1", false}, {"lab:1", false}, {"lab@1", false},
        {"lab~1", false}, {"lab%1", false}, {"lab=1", false}, {"lab,1", false},
    };
    std::map<std::string, std::string> made_by; // a topic or id -> the name that made it
    std::vector<kq7wire::Reading> polls(1);
    ASSERT_EQ(kq7wire::parse_poll("a2d/3=1s", polls[0]), std::nullopt);
    for (auto [name, taken] : names) {
        kq7d::Options o;
        auto error = parse({"--mqtt", "mqtt://b", "--mqtt-name", name, "--ha-discovery", "p"}, o);
        EXPECT_EQ(!error, taken) << name << ": " << error.value_or("(taken)");
        // Without discovery the name is only a topic level, which any of them may be.
        kq7d::Options plain;
        EXPECT_EQ(parse({"--mqtt", "mqtt://b", "--mqtt-name", name, "p"}, plain), std::nullopt)
            << name;
        if (error)
            continue;
        std::string clash; // the first topic or id another name made too
        auto claim = [&](const std::string &what) {
            auto [at, fresh] = made_by.emplace(what, name);
            if (!fresh && at->second != name && clash.empty())
                clash = what + ", made by " + at->second + " too";
        };
        std::set<std::string> devices;
        for (const Retained &m : discovery_messages(o.mqtt.name, polls, PinInputs{true, true})) {
            if (m.payload.empty())
                continue; // a removal
            auto config = nlohmann::json::parse(m.payload);
            claim(m.topic);
            claim("unique_id " + config.at("unique_id").get<std::string>());
            claim("default_entity_id " + config.at("default_entity_id").get<std::string>());
            devices.insert(config.at("device").at("identifiers").at(0).get<std::string>());
        }
        ASSERT_EQ(devices.size(), 1u) << name;
        claim("device " + *devices.begin());
        EXPECT_EQ(clash, "") << name;
    }
}

// The password file: its first line, from a regular file that only its owner (and group) may
// read. The errors say why, never what the file holds.
TEST(PasswordFile, IsReadOnlyFromAFileNotEveryoneMayRead) {
    char made[] = "/tmp/kq7-password-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;
    auto file = [&](const std::string &name, const std::string &text, mode_t mode) {
        std::string path = folder + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    mkfifo((folder + "/fifo").c_str(), 0600);
    struct Case {
        std::string path;
        const char *password; // nullptr when refused
        const char *error;
    };
    const Case cases[] = {
        {file("owner", "s3cret\nsecond line\n", 0600), "s3cret", ""},
        {file("group", "s3cret\r\n", 0640), "s3cret", ""},
        {file("no-newline", "s3cret", 0400), "s3cret", ""},
        {file("everyone", "s3cret\n", 0644), nullptr, "is readable by every user (mode 0644)"},
        {file("everyone-writes", "s3cret\n", 0606), nullptr, "is readable by every user"},
        {file("empty", "", 0600), nullptr, "the first line is empty"},
        {file("blank", "\nsecond\n", 0600), nullptr, "the first line is empty"},
        {folder, nullptr, "is a directory"},
        {folder + "/fifo", nullptr, "is not a regular file"},
        {"/dev/zero", nullptr, "is not a regular file"},
        {folder + "/missing", nullptr, "No such file or directory"},
    };
    for (const Case &c : cases) {
        std::string password;
        auto error = read_password_file(c.path, password);
        if (c.password) {
            EXPECT_EQ(error, std::nullopt) << c.path << ": " << *error;
            EXPECT_EQ(password, c.password) << c.path;
            continue;
        }
        ASSERT_TRUE(error) << c.path;
        EXPECT_NE(error->find("--mqtt-password-file: " + c.path + ": " + c.error),
                  std::string::npos)
            << *error;
        EXPECT_EQ(error->find("s3cret"), std::string::npos) << *error;
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

// What Home Assistant's documented schema of each component requires, and every key it knows
// that kq7d sends: a config missing a required key is refused by Home Assistant, one with a key
// it does not know (a typo) too.
struct Schema {
    const char *component;
    std::vector<std::string> required;
    std::vector<std::string> optional;
};

const std::vector<std::string> entity_keys = {"name",
                                              "unique_id",
                                              "default_entity_id",
                                              "availability_topic",
                                              "payload_available",
                                              "payload_not_available",
                                              "device",
                                              "origin"};

const Schema schemas[] = {
    {"switch", {"command_topic"}, {"state_topic", "payload_on", "payload_off"}},
    {"light",
     {"command_topic"},
     {"brightness_command_topic", "on_command_type", "brightness_scale", "state_topic",
      "state_value_template", "brightness_state_topic", "brightness_value_template", "payload_on",
      "payload_off"}},
    {"binary_sensor", {"state_topic"}, {"payload_on", "payload_off"}},
    {"sensor",
     {"state_topic"},
     {"state_class", "value_template", "unit_of_measurement", "device_class"}},
};

const Schema *schema_of(const std::string &component) {
    for (const Schema &s : schemas)
        if (component == s.component)
            return &s;
    return nullptr;
}

// A board with inputs on pins 2 and 5, the counter, A/D channel 3 and the pins byte polled.
std::vector<Retained> lab_messages() {
    std::vector<kq7wire::Reading> polls(3);
    EXPECT_EQ(kq7wire::parse_poll("a2d/3=1s", polls[0]), std::nullopt);
    EXPECT_EQ(kq7wire::parse_poll("pins=1s", polls[1]), std::nullopt);
    EXPECT_EQ(kq7wire::parse_poll("counter=1s", polls[2]), std::nullopt);
    PinInputs inputs{};
    inputs[2] = inputs[5] = true;
    return discovery_messages("lab_1", polls, inputs);
}

TEST(Discovery, EveryConfigHasWhatItsComponentsSchemaRequires) {
    for (const Retained &m : lab_messages()) {
        if (m.payload.empty())
            continue;
        SCOPED_TRACE(m.topic);
        // homeassistant/COMPONENT/NODE/ID/config
        auto first = m.topic.find('/'), second = m.topic.find('/', first + 1);
        const std::string component = m.topic.substr(first + 1, second - first - 1);
        const Schema *schema = schema_of(component);
        ASSERT_NE(schema, nullptr) << component;
        auto config = nlohmann::json::parse(m.payload);
        for (const std::string &key : schema->required)
            EXPECT_TRUE(config.contains(key)) << key;
        for (const auto &[key, value] : config.items()) {
            bool known = std::count(entity_keys.begin(), entity_keys.end(), key) +
                             std::count(schema->required.begin(), schema->required.end(), key) +
                             std::count(schema->optional.begin(), schema->optional.end(), key) >
                         0;
            EXPECT_TRUE(known) << "unknown key " << key;
        }
        // The entity's id: its domain, then its unique id; no object_id unless asked.
        const std::string unique_id = config.at("unique_id");
        EXPECT_EQ(config.at("default_entity_id"), component + "." + unique_id);
        EXPECT_FALSE(config.contains("object_id"));
        EXPECT_EQ(m.topic, "homeassistant/" + component + "/kq7_lab_1/" +
                               unique_id.substr(std::string("kq7_lab_1_").size()) + "/config");
        // The origin's name is required once it is given; the device needs its identifiers.
        EXPECT_EQ(config.at("origin").at("name"), "kq7d");
        EXPECT_EQ(config.at("device").at("identifiers"), nlohmann::json::array({"kq7_lab_1"}));
        EXPECT_EQ(config.at("availability_topic"), "kq7/lab_1/status");
        EXPECT_EQ(config.at("payload_available"), "online");
        EXPECT_EQ(config.at("payload_not_available"), "offline");
        if (config.contains("on_command_type")) {
            const std::set<std::string> types = {"last", "first", "brightness"};
            EXPECT_TRUE(types.count(config.at("on_command_type"))) << config.at("on_command_type");
        }
        if (config.contains("state_class")) {
            const std::set<std::string> classes = {"measurement", "total", "total_increasing"};
            EXPECT_TRUE(classes.count(config.at("state_class")));
        }
    }
}

TEST(Discovery, AnnouncesEachPinByItsDirectionAndEveryPwmOutputAsALight) {
    std::map<std::string, nlohmann::json> by_topic;
    std::set<std::string> removed, ids;
    for (const Retained &m : lab_messages()) {
        if (m.payload.empty()) {
            removed.insert(m.topic);
            continue;
        }
        auto config = nlohmann::json::parse(m.payload);
        EXPECT_TRUE(ids.insert(config.at("unique_id").get<std::string>()).second) << m.topic;
        by_topic[m.topic] = config;
    }
    const std::string at = "homeassistant/";
    // The LED, six output pins, two input pins, nine lights, the counter and one A/D channel;
    // the pins byte is no entity of its own.
    EXPECT_EQ(by_topic.size(), 1u + 6 + 2 + 9 + 2);
    for (int pin = 0; pin < 8; ++pin) {
        const std::string id = "kq7_lab_1/pin" + std::to_string(pin) + "/config";
        bool input = pin == 2 || pin == 5;
        // Announced as one component, removed as the other: what an earlier run with the other
        // direction left is gone.
        EXPECT_EQ(by_topic.count(at + (input ? "binary_sensor/" : "switch/") + id), 1u) << pin;
        EXPECT_EQ(removed.count(at + (input ? "switch/" : "binary_sensor/") + id), 1u) << pin;
    }
    EXPECT_EQ(removed.size(), 8u);
    auto input = by_topic.at(at + "binary_sensor/kq7_lab_1/pin5/config");
    EXPECT_EQ(input.at("state_topic"), "kq7/lab_1/pin/5");
    EXPECT_FALSE(input.contains("command_topic")); // switching an input would make it an output
    auto output = by_topic.at(at + "switch/kq7_lab_1/pin7/config");
    EXPECT_EQ(output.at("command_topic"), "kq7/lab_1/pin/7/set");
    EXPECT_EQ(output.at("state_topic"), "kq7/lab_1/pin/7");
    auto led = by_topic.at(at + "switch/kq7_lab_1/led/config");
    EXPECT_EQ(led.at("command_topic"), "kq7/lab_1/led/set");
    EXPECT_EQ(led.at("state_topic"), "kq7/lab_1/led");
    for (std::string topic : {"pwm", "pwm/0", "pwm/7"}) {
        std::string id = topic == "pwm" ? "pwm" : "pwm" + topic.substr(4);
        auto light = by_topic.at(at + "light/kq7_lab_1/" + id + "/config");
        EXPECT_EQ(light.at("command_topic"), "kq7/lab_1/" + topic + "/set");
        EXPECT_EQ(light.at("brightness_command_topic"), "kq7/lab_1/" + topic + "/set");
        EXPECT_EQ(light.at("state_topic"), "kq7/lab_1/" + topic);
        EXPECT_EQ(light.at("brightness_state_topic"), "kq7/lab_1/" + topic);
        EXPECT_EQ(light.at("brightness_scale"), 255);
        EXPECT_EQ(light.at("on_command_type"), "brightness");
    }
    EXPECT_EQ(by_topic.at(at + "sensor/kq7_lab_1/a2d3/config").at("state_topic"),
              "kq7/lab_1/a2d/3");
    EXPECT_EQ(by_topic.at(at + "sensor/kq7_lab_1/counter/config").at("state_topic"),
              "kq7/lab_1/counter");
    EXPECT_EQ(discovery_pattern("lab_1"), "homeassistant/+/kq7_lab_1/+/config");
}

// Each config key by key, as Home Assistant's MQTT documentation gives them today:
//   default_entity_id replaces object_id (deprecated in 2025.10, removed in 2026.4), which is
//   sent only with --ha-object-id; the device block's identifiers, name, manufacturer, model,
//   sw_version and configuration_url (sensor.mqtt's "device" keys); total_increasing for a
//   total that only grows, a drop starting a new cycle (the sensor's state classes); voltage
//   with V (the sensor's device classes and their units).
struct KeyCase {
    const char *topic;
    const char *key;
    nlohmann::json value; // null: the key is absent
};

TEST(Discovery, ConfigsHaveTheDocumentedKeysAndValues) {
    std::vector<kq7wire::Reading> polls(3);
    ASSERT_EQ(parse_poll("a2d/3=1s", polls[0]), std::nullopt);
    ASSERT_EQ(parse_poll("a2d/4=1s", polls[1]), std::nullopt);
    ASSERT_EQ(parse_poll("counter=1s", polls[2]), std::nullopt);
    DiscoveryExtras extras;
    extras.configuration_url = "http://192.0.2.7:8080/";
    extras.scales.resize(1);
    ASSERT_EQ(parse_a2d_scale("3=0..1023:0..3.3V", extras.scales[0]), std::nullopt);
    const std::string at = "homeassistant/";
    const std::string a2d3 = at + "sensor/kq7_lab/a2d3/config";
    const std::string a2d4 = at + "sensor/kq7_lab/a2d4/config";
    const std::string counter = at + "sensor/kq7_lab/counter/config";
    const std::string led = at + "switch/kq7_lab/led/config";
    const std::string pin2 = at + "binary_sensor/kq7_lab/pin2/config";
    const std::string pwm = at + "light/kq7_lab/pwm/config";
    const nlohmann::json null;
    const std::vector<KeyCase> table = {
        {led.c_str(), "default_entity_id", "switch.kq7_lab_led"},
        {led.c_str(), "unique_id", "kq7_lab_led"},
        {pin2.c_str(), "default_entity_id", "binary_sensor.kq7_lab_pin2"},
        {pwm.c_str(), "default_entity_id", "light.kq7_lab_pwm"},
        {counter.c_str(), "state_class", "total_increasing"},
        {counter.c_str(), "unit_of_measurement", null},
        {counter.c_str(), "default_entity_id", "sensor.kq7_lab_counter"},
        {a2d3.c_str(), "state_class", "measurement"},
        {a2d3.c_str(), "unit_of_measurement", "V"},
        {a2d3.c_str(), "device_class", "voltage"},
        {a2d3.c_str(), "value_template",
         "{{ 'None' if value == 'None' else ((value | float(0) - 0) * 0.0032258064516129 + 0) | "
         "round(4) }}"},
        {a2d4.c_str(), "state_class", "measurement"},
        {a2d4.c_str(), "unit_of_measurement", null}, // a raw reading has no unit
        {a2d4.c_str(), "device_class", null},
        {a2d4.c_str(), "value_template", null},
    };
    const nlohmann::json device = {
        {"identifiers", {"kq7_lab"}},    {"name", "kq7 lab"},
        {"manufacturer", "kq7 project"}, {"model", "kq7 I/O controller"},
        {"sw_version", KQ7_VERSION},     {"configuration_url", "http://192.0.2.7:8080/"}};
    for (bool object_id : {false, true}) {
        extras.object_id = object_id;
        std::map<std::string, nlohmann::json> by_topic;
        for (const Retained &m :
             discovery_messages("lab", polls, PinInputs{false, false, true}, extras))
            if (!m.payload.empty())
                by_topic[m.topic] = nlohmann::json::parse(m.payload);
        for (const KeyCase &c : table) {
            SCOPED_TRACE(std::string(c.topic) + " " + c.key);
            ASSERT_EQ(by_topic.count(c.topic), 1u);
            const nlohmann::json &config = by_topic.at(c.topic);
            if (c.value.is_null())
                EXPECT_FALSE(config.contains(c.key));
            else
                EXPECT_EQ(config.value(c.key, nlohmann::json()), c.value);
        }
        for (const auto &[topic, config] : by_topic) {
            SCOPED_TRACE(topic);
            EXPECT_EQ(config.at("device"), device);
            if (object_id) { // what releases before 2025.10 take: the id after the domain
                EXPECT_EQ(config.at("object_id"), config.at("unique_id"));
            } else {
                EXPECT_FALSE(config.contains("object_id"));
            }
        }
    }
    // Without a page there is no address to give.
    for (const Retained &m : discovery_messages("lab", polls, PinInputs{})) {
        if (!m.payload.empty()) {
            auto config = nlohmann::json::parse(m.payload);
            EXPECT_FALSE(config.at("device").contains("configuration_url"));
        }
    }
}

// A pin announced again is announced as the whole announcement has it, the other component's
// config emptied.
TEST(Discovery, APinAnnouncedAgainIsAsInTheWholeAnnouncement) {
    DiscoveryExtras extras;
    extras.configuration_url = "http://127.0.0.1:8080/";
    for (bool input : {false, true}) {
        PinInputs inputs{};
        inputs[4] = input;
        std::map<std::string, std::string> whole;
        for (const Retained &m : discovery_messages("lab", {}, inputs, extras))
            whole[m.topic] = m.payload;
        std::vector<Retained> again = pin_messages("lab", 4, input, extras);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[0].topic, std::string("homeassistant/") +
                                      (input ? "binary_sensor" : "switch") +
                                      "/kq7_lab/pin4/config");
        EXPECT_EQ(again[1].topic, std::string("homeassistant/") +
                                      (input ? "switch" : "binary_sensor") +
                                      "/kq7_lab/pin4/config");
        EXPECT_EQ(again[1].payload, "");
        for (const Retained &m : again)
            EXPECT_EQ(whole.at(m.topic), m.payload) << m.topic;
    }
}

struct ScaleCase {
    const char *text;
    const char *error; // nullptr: taken
    double raw_low, raw_high, low, high;
    const char *unit;
    const char *device_class;
};

TEST(A2dScale, ReadsTwoRangesAndAUnit) {
    const ScaleCase cases[] = {
        {"3=0..1023:0..3.3V", nullptr, 0, 1023, 0, 3.3, "V", "voltage"},
        {"0=0..65535:0..100%", nullptr, 0, 65535, 0, 100, "%", ""},
        {"7=100..900:-40..125°C", nullptr, 100, 900, -40, 125, "°C", "temperature"},
        {"1=1023..0:0..5000mV", nullptr, 1023, 0, 0, 5000, "mV", "voltage"},
        {"2=0..1023:0..1", nullptr, 0, 1023, 0, 1, "", ""},
        {"5=0..1023:0..2.5e", nullptr, 0, 1023, 0, 2.5, "e", ""}, // no exponent: a unit
        {"8=0..1023:0..3.3V", "channel 0..7", 0, 0, 0, 0, "", ""},
        {"3:0..1023:0..3.3V", "channel 0..7", 0, 0, 0, 0, "", ""},
        {"3=0..1023", "no raw range", 0, 0, 0, 0, "", ""},
        {"3=0-1023:0..3.3V", "no raw range", 0, 0, 0, 0, "", ""},
        {"3=0..1023:V", "no range LOW..HIGH", 0, 0, 0, 0, "", ""},
        {"3=5..5:0..1V", "the same reading", 0, 0, 0, 0, "", ""},
        {"3=0..70000:0..1V", "0..65535", 0, 0, 0, 0, "", ""},
        {"3=0..1023:0..1\"V", "no control character, quote", 0, 0, 0, 0, "", ""},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.text);
        A2dScale scale;
        auto error = parse_a2d_scale(c.text, scale);
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
            continue;
        }
        ASSERT_EQ(error, std::nullopt) << *error;
        EXPECT_EQ(scale.channel, c.text[0] - '0');
        EXPECT_DOUBLE_EQ(scale.raw_low, c.raw_low);
        EXPECT_DOUBLE_EQ(scale.raw_high, c.raw_high);
        EXPECT_DOUBLE_EQ(scale.low, c.low);
        EXPECT_DOUBLE_EQ(scale.high, c.high);
        EXPECT_EQ(scale.unit, c.unit);
        EXPECT_EQ(device_class_of(scale.unit), c.device_class);
    }
}

TEST(A2dScale, IsAnOptionOfAPolledChannelsDiscovery) {
    kq7d::Options o;
    ASSERT_EQ(parse({"--mqtt", "mqtt://b", "--ha-discovery", "--ha-object-id", "--poll", "a2d/3=1s",
                     "--a2d-scale", "3=0..1023:0..3.3V", "p"},
                    o),
              std::nullopt);
    EXPECT_TRUE(o.mqtt.ha_object_id);
    ASSERT_EQ(o.mqtt.a2d_scales.size(), 1u);
    EXPECT_EQ(o.mqtt.a2d_scales[0].unit, "V");
    const std::pair<std::vector<std::string>, const char *> refused[] = {
        {{"--mqtt", "mqtt://b", "--poll", "a2d/3=1s", "--a2d-scale", "3=0..1:0..1V", "p"},
         "need --ha-discovery"},
        {{"--mqtt", "mqtt://b", "--ha-object-id", "p"}, "need --ha-discovery"},
        {{"--mqtt", "mqtt://b", "--ha-discovery", "--poll", "a2d/2=1s", "--a2d-scale",
          "3=0..1:0..1V", "p"},
         "--a2d-scale: channel 3 needs --poll a2d/3=PERIOD"},
        {{"--mqtt", "mqtt://b", "--ha-discovery", "--poll", "a2d/3=1s", "--a2d-scale",
          "3=0..1:0..1V", "--a2d-scale", "3=0..1:0..2V", "p"},
         "channel 3 is given twice"},
        {{"--a2d-scale", "3=0..1:0..1V", "p"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://b", "--a2d-scale", "3=0..1", "p"}, "--a2d-scale: '3=0..1'"},
    };
    for (const auto &[words, error] : refused) {
        kq7d::Options r;
        auto got = parse(words, r);
        ASSERT_TRUE(got) << error;
        EXPECT_NE(got->find(error), std::string::npos) << *got;
    }
}

// The sweep's subscriptions find every state, reading and config of the bridge, and never a
// request topic (a request would then come twice, or be taken for a stale state).
TEST(RetainedSweep, FindsWhatTheBridgePublishesAndNoRequest) {
    const std::pair<const char *, bool> topics[] = {
        {"kq7/lab/led", true},
        {"kq7/lab/pwm", true},
        {"kq7/lab/pwm/0", true},
        {"kq7/lab/pwm/7", true},
        {"kq7/lab/pin/3", true},
        {"kq7/lab/pins", true},
        {"kq7/lab/counter", true},
        {"kq7/lab/a2d/5", true},
        {"homeassistant/sensor/kq7_lab/a2d5/config", true},
        {"homeassistant/switch/kq7_lab/pin3/config", true},
        {"kq7/lab/command", false},
        {"kq7/lab/led/set", false},
        {"kq7/lab/pwm/set", false},
        {"kq7/lab/pwm/3/set", false},
        {"kq7/lab/pin/3/set", false},
        {"kq7/lab/reply", false},
        {"kq7/lab/pwm/8", false},
        {"kq7/other/led", false},
        {"homeassistant/sensor/kq7_other/a2d5/config", false},
        {"homeassistant/sensor/kq7_lab/a2d5/state", false},
        {"homeassistant/sensor/kq7_lab/x/a2d5/config", false},
    };
    for (auto [topic, swept] : topics)
        EXPECT_EQ(is_swept_topic("lab", topic), swept) << topic;
    for (const std::string &request : request_topics())
        EXPECT_FALSE(is_swept_topic("lab", "kq7/lab/" + request)) << request;
    EXPECT_EQ(stale_topics({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
}

TEST(Discovery, EscapesJsonStrings) {
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_string(std::string("\n\x01", 2)), "\"\\u000a\\u0001\"");
}

} // namespace

// The caller's deadline through the broker: reception + timeout - transit where the clocks
// agree, from reception where they cannot (a sent time ahead of kq7d's), already passed where
// the transit outlasted the timeout, and never later than the message expiry.
TEST(CallerDeadline, CountsTheTransitOnlyWhereTheClocksCanBeTrusted) {
    using kq7d::mqtt::CallerTime;
    using std::chrono::milliseconds;
    const auto received = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    const std::int64_t wall = 1'800'000'000'000;
    struct Case {
        const char *what;
        std::optional<std::int64_t> timeout_ms, sent_ms;
        std::optional<int> expiry_s;
        std::optional<long> left_ms; // the deadline less reception; none for no deadline
    } cases[] = {
        {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"the expiry alone", std::nullopt, std::nullopt, 3, 3000},
        {"a plausible transit", 2000, wall - 300, std::nullopt, 1700},
        {"no transit", 2000, wall, std::nullopt, 2000},
        {"a transit of the whole timeout", 2000, wall - 2000, std::nullopt, 0},
        {"a transit longer than the timeout", 2000, wall - 5000, std::nullopt, -3000},
        {"a transit a minute past the timeout", 2000, wall - 62000, std::nullopt, -60000},
        {"a sent time far behind: from reception", 2000, wall - 62001, std::nullopt, 2000},
        {"a sent time years behind: from reception", 2000, 0, 5, 2000},
        {"a sent time slightly ahead", 2000, wall + 50, std::nullopt, 2000},
        {"a sent time far ahead: from reception", 2000, wall + 5000, std::nullopt, 2000},
        {"no sent time: from reception", 2000, std::nullopt, std::nullopt, 2000},
        {"the expiry is earlier", 2500, wall, 1, 1000},
        {"the expiry is later", 1500, wall - 500, 2, 1000},
        {"a timeout out of range: the expiry alone", 0, wall, 2, 2000},
        {"a timeout beyond a day: nothing", 86400001, wall, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        CallerTime time;
        time.timeout_ms = c.timeout_ms;
        time.sent_ms = c.sent_ms;
        if (c.expiry_s)
            time.expires = received + std::chrono::seconds(*c.expiry_s);
        time.received = received;
        time.received_wall_ms = wall;
        auto deadline = kq7d::mqtt::caller_deadline(time);
        ASSERT_EQ(deadline.has_value(), c.left_ms.has_value()) << c.what;
        if (deadline) {
            EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*deadline - received).count(),
                      *c.left_ms)
                << c.what;
        }
    }
}

TEST(CallerDeadline, ReadsAPropertysMillisecondsAsDigitsAlone) {
    using kq7d::mqtt::milliseconds_of;
    EXPECT_EQ(milliseconds_of("1500"), 1500);
    EXPECT_EQ(milliseconds_of("0"), 0);
    EXPECT_EQ(milliseconds_of("1799999999999"), 1799999999999);
    for (const char *bad : {"", "-5", "+5", "1.5", "12ms", " 12", "9999999999999999999"})
        EXPECT_EQ(milliseconds_of(bad), std::nullopt) << bad;
}
