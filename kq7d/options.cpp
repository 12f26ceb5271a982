// SPDX-License-Identifier: MIT
#include "options.h"

#include "mqtt/broker_url.h"
#include "option_value.h"

#include <getopt.h>

namespace kq7d {

const char usage[] =
    R"(Usage: kq7d [OPTIONS] PORT
Owns the kq7 board on the serial port PORT and serves it to local programs on a Unix socket, one
request per line in kq7ctl's command language ("a2d 3", "writeee 10 5 readee 10"); each line is
answered by one line: "ok", the queries' replies separated by spaces, or "error NAME: MESSAGE"
(NAME errno's, such as ETIMEDOUT).

Options:
  --socket PATH    serve on PATH (default /run/kq7/NAME.sock for root, else
                   $XDG_RUNTIME_DIR/kq7-NAME.sock, NAME the port's file name)
  --timeout MS     wait at most MS milliseconds for each reply (default 2000, 1..600000)
  --reopen         reopen the port when the same board is back after a hang-up (the default)
  --no-reopen      exit with status 1 when the port hangs up instead
  --reset          reset the board (resetall) at start, so that every output's state is known
  --check-tris MS  read the pins' directions every MS milliseconds, to find a board that reset
                   behind kq7d's back (default 1000, 0..3600000; 0: never)
  --verbose        log each request (and each the page refuses)
  -h, --help       show this help
  --version        print the version

MQTT bridge (the board under kq7/NAME/ on a broker, beside the socket):
  --mqtt URL                 the broker: mqtt://HOST[:PORT] (default port 1883) or
                             mqtts://HOST[:PORT] over TLS (default port 8883)
  --mqtt-name NAME           NAME in the topics (default HOST-PORT: this host's name and the
                             port's file name)
  --mqtt-user USER           log in to the broker as USER
  --mqtt-password-file FILE  with the password on the first line of FILE
  --mqtt-cafile FILE         for mqtts://, trust the authority in FILE (default: the system's)
  --poll READING=PERIOD      publish a reading at a period: a2d/CHANNEL, pins or counter, every
                             10ms..24h given in ms, s or min (a2d/3=1s); repeatable
  --poll-always              publish every polled reading, not only those that changed
  --ha-discovery             announce the board to Home Assistant (retained, under
                             homeassistant/)
  --pin N=output|input       announce pin N as a switch (output) or a binary sensor (input);
                             by default as its direction is, when kq7d starts and whenever a
                             client changes it
  --ha-object-id             give each entity's object_id too, for Home Assistant before 2025.10
  --a2d-scale CH=RAWLOW..RAWHIGH:LOW..HIGH[UNIT]
                             announce polled A/D channel CH as a quantity in UNIT, by a straight
                             line through those readings (3=0..1023:0..3.3V); repeatable

The page (the board in a browser, over HTTP, beside the socket):
  --http [ADDR:PORT]         serve it on ADDR:PORT: 127.0.0.1:8080 when only --http is given,
                             [::1]:8080 or 0.0.0.0:8080 for instance (0 as PORT: any free one)
  --http-password-file FILE  ask for the password on the first line of FILE (HTTP basic
                             authentication, any user name); needed off 127.0.0.1 and ::1
  --http-cert FILE           serve https:// with the certificate (PEM) in FILE
  --http-key FILE            and its private key (PEM) in FILE
  --http-watch READING=PERIOD
                             show a reading live, as --poll names it: a2d/CHANNEL (plotted),
                             pins or counter (each 500ms unless given); repeatable
)";

std::optional<std::string> parse_options(int argc, char **argv, Options &o) {
    enum {
        opt_socket = 256,
        opt_timeout,
        opt_reopen,
        opt_no_reopen,
        opt_verbose,
        opt_reset,
        opt_check_tris,
        opt_mqtt,
        opt_mqtt_name,
        opt_mqtt_user,
        opt_mqtt_password_file,
        opt_mqtt_cafile,
        opt_poll,
        opt_poll_always,
        opt_ha_discovery,
        opt_pin,
        opt_ha_object_id,
        opt_a2d_scale,
        opt_version,
        opt_http,
        opt_http_password_file,
        opt_http_cert,
        opt_http_key,
        opt_http_watch,
    };
    const struct option table[] = {
        {"help", no_argument, nullptr, 'h'},
        {"socket", required_argument, nullptr, opt_socket},
        {"timeout", required_argument, nullptr, opt_timeout},
        {"reopen", no_argument, nullptr, opt_reopen},
        {"no-reopen", no_argument, nullptr, opt_no_reopen},
        {"verbose", no_argument, nullptr, opt_verbose},
        {"reset", no_argument, nullptr, opt_reset},
        {"check-tris", required_argument, nullptr, opt_check_tris},
        {"mqtt", required_argument, nullptr, opt_mqtt},
        {"mqtt-name", required_argument, nullptr, opt_mqtt_name},
        {"mqtt-user", required_argument, nullptr, opt_mqtt_user},
        {"mqtt-password-file", required_argument, nullptr, opt_mqtt_password_file},
        {"mqtt-cafile", required_argument, nullptr, opt_mqtt_cafile},
        {"poll", required_argument, nullptr, opt_poll},
        {"poll-always", no_argument, nullptr, opt_poll_always},
        {"ha-discovery", no_argument, nullptr, opt_ha_discovery},
        {"pin", required_argument, nullptr, opt_pin},
        {"ha-object-id", no_argument, nullptr, opt_ha_object_id},
        {"a2d-scale", required_argument, nullptr, opt_a2d_scale},
        {"version", no_argument, nullptr, opt_version},
        {"http", optional_argument, nullptr, opt_http},
        {"http-password-file", required_argument, nullptr, opt_http_password_file},
        {"http-cert", required_argument, nullptr, opt_http_cert},
        {"http-key", required_argument, nullptr, opt_http_key},
        {"http-watch", required_argument, nullptr, opt_http_watch},
        {nullptr, 0, nullptr, 0}};
    mqtt::Settings &m = o.mqtt;
    bool mqtt_asked = false; // an option that only means something with --mqtt
    opterr = 0;              // our own messages, in our own words
    optind = 0;              // a fresh scan each call (the tests parse many lines in one process)
    for (int c; (c = getopt_long(argc, argv, ":h", table, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            o.help = true;
            break;
        case opt_socket:
            if (*optarg == '\0')
                return "--socket needs a path";
            o.socket_path = optarg;
            break;
        case opt_timeout:
            if (auto error = kq7util::number_option("--timeout", optarg, 1, 600000, o.timeout_ms,
                                                    "milliseconds"))
                return error;
            break;
        case opt_reopen:
            o.reopen = true;
            break;
        case opt_no_reopen:
            o.reopen = false;
            break;
        case opt_verbose:
            o.verbose = true;
            break;
        case opt_reset:
            o.reset = true;
            break;
        case opt_check_tris:
            if (auto error = kq7util::number_option("--check-tris", optarg, 0, 3600000,
                                                    o.check_tris_ms, "milliseconds"))
                return error;
            break;
        case opt_mqtt: {
            mqtt::BrokerUrl url;
            if (auto error = mqtt::parse_broker_url(optarg, url))
                return "--mqtt: " + *error;
            m.url = optarg;
            break;
        }
        case opt_mqtt_name:
            if (auto error = mqtt::check_name(optarg))
                return error;
            m.name = optarg;
            mqtt_asked = true;
            break;
        case opt_mqtt_user:
            m.user = optarg;
            mqtt_asked = true;
            break;
        case opt_mqtt_password_file:
            m.password_file = optarg;
            mqtt_asked = true;
            break;
        case opt_mqtt_cafile:
            m.cafile = optarg;
            mqtt_asked = true;
            break;
        case opt_poll: {
            kq7wire::Reading poll;
            if (auto error = kq7wire::parse_poll(optarg, poll))
                return "--poll: " + *error;
            for (const kq7wire::Reading &earlier : m.polls)
                if (earlier.topic == poll.topic)
                    return "--poll: " + poll.topic + " is polled twice";
            m.polls.push_back(poll);
            mqtt_asked = true;
            break;
        }
        case opt_poll_always:
            m.poll_always = true;
            mqtt_asked = true;
            break;
        case opt_ha_discovery:
            m.ha_discovery = true;
            mqtt_asked = true;
            break;
        case opt_pin:
            if (auto error = mqtt::parse_pin_use(optarg, m))
                return "--pin: " + *error;
            mqtt_asked = true;
            break;
        case opt_ha_object_id:
            m.ha_object_id = true;
            mqtt_asked = true;
            break;
        case opt_a2d_scale: {
            mqtt::A2dScale scale;
            if (auto error = mqtt::parse_a2d_scale(optarg, scale))
                return "--a2d-scale: " + *error;
            if (mqtt::scale_of(m.a2d_scales, scale.channel))
                return "--a2d-scale: channel " + std::to_string(scale.channel) + " is given twice";
            m.a2d_scales.push_back(scale);
            mqtt_asked = true;
            break;
        }
        case opt_version:
            o.version = true;
            break;
        case opt_http: {
            // The address may be attached (--http=ADDR:PORT) or be the next word, which is taken
            // as the address only when it looks like one (it has a colon, no slash, no leading
            // dash): "--http /dev/ttyAMA0" is the default address and then the board's port.
            std::string value = optarg ? optarg : "";
            if (!optarg && optind < argc) {
                std::string next = argv[optind];
                if (next.find(':') != std::string::npos && next.find('/') == std::string::npos &&
                    next.compare(0, 1, "-") != 0) {
                    value = next;
                    ++optind;
                }
            }
            if (!optarg && value.empty())
                value = http::default_listen;
            http::ListenAddress address;
            if (auto error = http::parse_listen_address(value, address))
                return "--http: " + *error;
            o.http.listen = value;
            break;
        }
        case opt_http_password_file:
            o.http.password_file = optarg;
            break;
        case opt_http_cert:
            o.http.cert_file = optarg;
            break;
        case opt_http_key:
            o.http.key_file = optarg;
            break;
        case opt_http_watch: {
            kq7wire::Reading watch;
            if (auto error = kq7wire::parse_poll(optarg, watch))
                return "--http-watch: " + *error;
            for (const kq7wire::Reading &earlier : o.http.watches)
                if (earlier.topic == watch.topic)
                    return "--http-watch: " + watch.topic + " is watched twice";
            o.http.watches.push_back(watch);
            break;
        }
        case ':':
            return std::string(argv[optind - 1]) + " needs a value";
        default:
            return "unknown option '" + std::string(argv[optind - 1]) + "'";
        }
    }
    if (o.help || o.version)
        return std::nullopt;
    if (optind >= argc)
        return "missing PORT";
    o.port = argv[optind++];
    if (optind < argc)
        return "unexpected argument '" + std::string(argv[optind]) + "'";
    if (mqtt_asked && m.url.empty())
        return "the --mqtt-*, --poll, --pin, --ha-* and --a2d-scale options need --mqtt URL";
    if ((m.ha_object_id || !m.a2d_scales.empty()) && !m.ha_discovery)
        return "--ha-object-id and --a2d-scale need --ha-discovery";
    for (const mqtt::A2dScale &scale : m.a2d_scales) {
        const std::string topic = "a2d/" + std::to_string(scale.channel);
        bool polled = false;
        for (const kq7wire::Reading &poll : m.polls)
            polled = polled || poll.topic == topic;
        if (!polled)
            return "--a2d-scale: channel " + std::to_string(scale.channel) + " needs --poll " +
                   topic + "=PERIOD";
    }
    if (!m.cafile.empty() && m.url.compare(0, 8, "mqtts://") != 0)
        return "--mqtt-cafile needs an mqtts:// URL";
    if (!m.password_file.empty() && m.user.empty())
        return "--mqtt-password-file needs --mqtt-user";
    if (!m.url.empty() && m.name.empty())
        m.name = mqtt::default_name(o.port);
    if (m.ha_discovery)
        if (auto error = mqtt::check_discovery_name(m.name))
            return error;
    if (auto error = http::check(o.http))
        return error;
    return std::nullopt;
}

} // namespace kq7d
