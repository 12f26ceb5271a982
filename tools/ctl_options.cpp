// SPDX-License-Identifier: MIT
#include "ctl_options.h"

#include <getopt.h>

namespace kq7ctl {

namespace {

// The time in text as --timeout and --every take it: more than none, at most a day.
std::optional<std::string> parse_time(const char *option, const std::string &text, Seconds &time) {
    auto parsed = parse_seconds(text, most_seconds);
    if (!parsed || !(*parsed > Seconds{}))
        return std::string(option) + ": '" + text + "' is not a number of seconds in (0, 86400]";
    time = *parsed;
    return std::nullopt;
}

} // namespace

std::optional<std::string> parse_options(int argc, char *const *argv, Options &options) {
    Options o;
    bool timeout_given = false;
    enum {
        opt_hex = 256,
        opt_json,
        opt_timeout,
        opt_every,
        opt_list,
        opt_password,
        opt_cafile,
        opt_version
    };
    const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"hex", no_argument, nullptr, opt_hex},
        {"json", no_argument, nullptr, opt_json},
        {"timeout", required_argument, nullptr, opt_timeout},
        {"every", required_argument, nullptr, opt_every},
        {"list", no_argument, nullptr, opt_list},
        {"mqtt-password-file", required_argument, nullptr, opt_password},
        {"mqtt-cafile", required_argument, nullptr, opt_cafile},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0}};
    opterr = 0; // our own messages, in our own words
    optind = 0; // a fresh scan (glibc's full reset), however often this is called
    // "+": options end at PORT, so that a negative operand such as pwm's -1 is no option.
    for (int c; (c = getopt_long(argc, argv, "+:hf:", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            options = Options{};
            options.help = true;
            return std::nullopt;
        case opt_version:
            options = Options{};
            options.version = true;
            return std::nullopt;
        case 'f':
            o.scripts.push_back(optarg);
            break;
        case opt_hex:
            o.style.hex = true;
            break;
        case opt_json:
            o.style.json = true;
            break;
        case opt_timeout:
            o.timeout_text = optarg;
            timeout_given = true;
            break;
        case opt_every:
            o.every_text = optarg;
            o.every = Seconds{};
            break;
        case opt_list:
            o.list = true;
            break;
        case opt_password:
            o.password_file = optarg;
            break;
        case opt_cafile:
            o.cafile = optarg;
            break;
        case ':':
            if (optopt == 'f')
                return std::string("-f needs a file name (- for standard input)");
            return std::string(argv[optind - 1]) + " needs a value";
        default:
            return "unknown option '" + std::string(argv[optind - 1]) + "'";
        }
    }
    o.operands.assign(argv + optind, argv + argc);
    if (!o.operands.empty() && o.operands[0] == "find" && !timeout_given)
        o.timeout_text = "0.25"; // a board answers within milliseconds; the ports are many
    if (auto e = parse_time("--timeout", o.timeout_text, o.timeout))
        return e;
    // The library counts whole milliseconds: a shorter timeout would be no timeout at all.
    if (o.timeout.milliseconds() < 1)
        return "--timeout: '" + o.timeout_text + "' is shorter than the shortest timeout, 0.001 s";
    if (o.every)
        if (auto e = parse_time("--every", o.every_text, *o.every))
            return e;
    options = std::move(o);
    return std::nullopt;
}

} // namespace kq7ctl
