// SPDX-License-Identifier: MIT
#include "options.h"

#include "option_value.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <iterator>
#include <vector>

namespace kq7sim {

const char usage[] =
    R"(Usage: kq7sim [OPTIONS] [-- COMMAND [ARG...]]
A simulated kq7 controller on a pseudo-terminal. Prints the port's path as its first line, then
serves hosts on it until interrupted. With COMMAND, runs it with the port's path in place of each
argument that is {} (appended as its last argument when none is) and in KQ7_PORT in its
environment, and exits with its status.

Options:
  --trace FILE         log each decoded command, with its bytes, to FILE (- for standard error)
  --timestamps         begin each trace line with the seconds since the start
  --eeprom FILE        keep the 65536-byte EEPROM in FILE; every write is saved at once
  --link PATH          make PATH a symbolic link to the port while serving (a stable name)
  --check BYTE         reply to check (default 0)
  --a2d CH=VALUE       reply to a2d on channel CH, 0..7 (default 0 on every channel); the value
                       may be a wave: square:PERIOD[:LOW:HIGH] or sine:PERIOD[:MIN:MAX] (ms)
  --pin N=LEVEL        drive input pin N, 0..7, from outside: 0, 1 or square:PERIOD (ms)
  --count WORD         reply to count (default 0)
  --counter WORD       reply to counter (default 0)
  --pulsein WORD       reply to pulsein (default 0)
  --rctime WORD        reply to rctime (default 0)
  --silent             decode commands but never reply
  --reply-delay MS     hold each reply MS milliseconds (0..60000)
  --short-reply        send only the first byte of each word reply
  --word-gap MS        send the second byte of each word reply MS milliseconds after the first
                       (0..60000)
  --vcd FILE           record the board's outputs over time in FILE as a Value Change Dump
  --line-rate          take and send bytes at the line's real pace, 57600 baud 8N1 (174 us each)
  --control PATH       take requests that change the inputs while serving on a Unix socket
                       made at PATH: pin N LEVEL, pins BYTE, a2d CH VALUE, counter WORD, reset
  --send PATH          send standard input's requests, a line each, to the control socket at
                       PATH and print the answers, instead of serving
  -h, --help           show this help
  --version            print the version

Numbers are decimal or hexadecimal after 0x. The board starts with tris 0xff, pins 0, the LED
off, every PWM duty 0, the argument register 0 and the EEPROM erased to 0xff.
)";

namespace {

// Takes the value of the option named (--check), or says what is wrong with it.
using Setter = std::function<std::optional<std::string>(const std::string &, const std::string &)>;
struct Valued {
    const char *name;
    Setter set;
};
struct Flag {
    const char *name;
    bool Options::*field;
};

// The options with a value, each setting its field of o.
std::vector<Valued> valued_options(Options &o) {
    using kq7util::number_option;
    auto word = [](int &field) {
        return [&field](const std::string &option, const std::string &v) {
            return number_option(option, v, 0, 65535, field);
        };
    };
    // A file name: "--trace=" is a slip, not a way to turn the trace off.
    auto file = [](std::string &field) {
        return [&field](const std::string &option,
                        const std::string &v) -> std::optional<std::string> {
            if (v.empty())
                return option + " needs a file name";
            field = v;
            return std::nullopt;
        };
    };
    return {
        {"trace", file(o.trace_path)},
        {"eeprom", file(o.eeprom_path)},
        {"vcd", file(o.vcd_path)},
        {"link", file(o.link_path)},
        {"check",
         [&](const std::string &option, const std::string &v) {
             return number_option(option, v, 0, 255, o.answers.check);
         }},
        {"a2d",
         [&](const std::string &option, const std::string &v) -> std::optional<std::string> {
             std::size_t eq = v.find('=');
             int ch = 0;
             if (eq == std::string::npos)
                 return option + ": expected CH=VALUE, got '" + v + "'";
             if (auto e = number_option(option + " channel", v.substr(0, eq), 0, 7, ch))
                 return e;
             if (auto e =
                     parse_wave(v.substr(eq + 1), 65535, true, o.a2d[static_cast<std::size_t>(ch)]))
                 return option + " value: " + *e;
             return std::nullopt;
         }},
        {"pin",
         [&](const std::string &option, const std::string &v) -> std::optional<std::string> {
             std::size_t eq = v.find('=');
             int n = 0;
             if (eq == std::string::npos)
                 return option + ": expected N=LEVEL, got '" + v + "'";
             if (auto e = number_option(option + " pin", v.substr(0, eq), 0, 7, n))
                 return e;
             if (auto e = parse_pin_wave(v.substr(eq + 1), o.pins[static_cast<std::size_t>(n)]))
                 return option + " level: " + *e;
             return std::nullopt;
         }},
        {"control", file(o.control_path)},
        {"send", file(o.send_path)},
        {"count", word(o.answers.count)},
        {"counter", word(o.answers.counter)},
        {"pulsein", word(o.answers.pulsein)},
        {"rctime", word(o.answers.rctime)},
        {"reply-delay",
         [&](const std::string &option, const std::string &v) {
             return number_option(option, v, 0, 60000, o.reply_delay_ms, "milliseconds");
         }},
        {"word-gap",
         [&](const std::string &option, const std::string &v) {
             return number_option(option, v, 0, 60000, o.word_gap_ms, "milliseconds");
         }},
    };
}

const Flag flags[] = {{"silent", &Options::silent},
                      {"line-rate", &Options::line_rate},
                      {"timestamps", &Options::timestamps},
                      {"short-reply", &Options::short_reply},
                      {"help", &Options::help},
                      {"version", &Options::version}}; // and -h, which the loop below takes itself

} // namespace

std::optional<std::string> parse_options(int argc, char **argv, Options &o) {
    const std::vector<Valued> valued = valued_options(o);

    // getopt_long's table: flags first, then the options with a value; val is the index + 1.
    std::vector<struct option> table;
    for (const Flag &f : flags)
        table.push_back({f.name, no_argument, nullptr, static_cast<int>(table.size()) + 1});
    for (const Valued &v : valued)
        table.push_back({v.name, required_argument, nullptr, static_cast<int>(table.size()) + 1});
    table.push_back({nullptr, 0, nullptr, 0});
    const int flag_count = static_cast<int>(std::size(flags));

    opterr = 0; // our own messages, in our own words
    optind = 0; // a fresh scan each call (the tests parse many lines in one process)
    const char *last_value = nullptr;
    // "+": stop at the first word that is not an option, which is the start of COMMAND's line.
    for (int c; (c = getopt_long(argc, argv, "+:h", table.data(), nullptr)) != -1;) {
        if (c == 'h') {
            o.help = true;
        } else if (c == ':') {
            return std::string(argv[optind - 1]) + " needs a value";
        } else if (c == '?') {
            return "unknown option '" + std::string(argv[optind - 1]) + "'";
        } else if (c <= flag_count) {
            o.*flags[c - 1].field = true;
        } else {
            const Valued &v = valued[c - 1 - flag_count];
            // "--trace -- cmd": the value was forgotten, and -- is where the command starts.
            if (std::strcmp(optarg, "--") == 0 && argv[optind - 1] == optarg)
                return "--" + std::string(v.name) + " needs a value";
            last_value = optarg;
            if (auto error = v.set("--" + std::string(v.name), optarg))
                return error;
        }
    }
    bool saw_separator =
        optind > 1 && argv[optind - 1] != last_value && std::strcmp(argv[optind - 1], "--") == 0;
    if (saw_separator) {
        o.command.assign(argv + optind, argv + argc);
        if (o.command.empty())
            return "-- must be followed by a command";
        return std::nullopt;
    }
    if (optind < argc)
        return "unexpected argument '" + std::string(argv[optind]) +
               "' (a command to run goes after --)";
    return std::nullopt;
}

// The options of the board alone: what it answers, what drives its inputs, its EEPROM file and its
// faults. The port, its pace and the files and channels around it are the serving side's.
std::optional<std::string> set_board_option(const std::string &name, const std::string *value,
                                            Options &o) {
    static const char *const board_options[] = {"check",       "a2d",     "pin",         "count",
                                                "counter",     "pulsein", "rctime",      "eeprom",
                                                "reply-delay", "silent",  "short-reply", "trace"};
    if (std::find(std::begin(board_options), std::end(board_options), name) ==
        std::end(board_options))
        return "unknown option '" + name + "' (" + board_option_names + ")";
    for (const Flag &f : flags) {
        if (name != f.name)
            continue;
        if (value)
            return name + " takes no value";
        o.*f.field = true;
        return std::nullopt;
    }
    for (const Valued &v : valued_options(o)) {
        if (name != v.name)
            continue;
        if (!value)
            return name + " needs a value";
        return v.set(name, *value);
    }
    return "unknown option '" + name + "'";
}

const char board_option_names[] = "check, a2d, pin, count, counter, pulsein, rctime, eeprom, "
                                  "reply-delay, silent, short-reply or trace";

} // namespace kq7sim
