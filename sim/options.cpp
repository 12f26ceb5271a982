#include "options.h"

#include "number.h"

#include <cstring>
#include <functional>
#include <map>

namespace kq7sim {

const char usage[] =
    R"(Usage: kq7sim [OPTIONS] [-- COMMAND [ARG...]]
A simulated kq7 controller on a pseudo-terminal. Prints the port's path as its first line, then
serves hosts on it until interrupted. With COMMAND, runs it with the port's path appended as its
last argument and exits with its status.

Options:
  --trace FILE         log each decoded command, with its bytes, to FILE (- for standard error)
  --timestamps         begin each trace line with the seconds since the start
  --eeprom FILE        keep the 65536-byte EEPROM in FILE; every write is saved at once
  --check BYTE         reply to check (default 0)
  --a2d CH=VALUE       reply to a2d on channel CH, 0..7 (default 0 on every channel)
  --count WORD         reply to count (default 0)
  --counter WORD       reply to counter (default 0)
  --pulsein WORD       reply to pulsein (default 0)
  --rctime WORD        reply to rctime (default 0)
  --silent             decode commands but never reply
  --reply-delay MS     hold each reply MS milliseconds (0..60000)
  --short-reply        send only the first byte of each word reply
  -h, --help           show this help

Numbers are decimal or hexadecimal after 0x. The board starts with tris 0xff, pins 0, the LED
off, every PWM duty 0, the argument register 0 and the EEPROM erased to 0xff.
)";

namespace {

std::string range_error(const std::string &option, const std::string &text, long lo, long hi) {
    return option + ": '" + text + "' is not a number in " + std::to_string(lo) + ".." +
           std::to_string(hi);
}

// The number in text, if it lies in lo..hi; otherwise error says why.
bool number_in(const std::string &option, const std::string &text, long lo, long hi, int &out,
               std::string &error) {
    auto v = kq7cli::parse_number(text);
    if (!v || *v < lo || *v > hi) {
        error = range_error(option, text, lo, hi);
        return false;
    }
    out = static_cast<int>(*v);
    return true;
}

} // namespace

std::string parse_options(int argc, char **argv, Options &o) {
    using Setter = std::function<bool(const std::string &, std::string &)>;
    auto word = [](int &field) {
        return [&field](const std::string &v, std::string &e) {
            return number_in("", v, 0, 65535, field, e);
        };
    };
    const std::map<std::string, Setter> valued = {
        {"--trace",
         [&](const std::string &v, std::string &) {
             o.trace_path = v;
             return true;
         }},
        {"--eeprom",
         [&](const std::string &v, std::string &) {
             o.eeprom_path = v;
             return true;
         }},
        {"--check", [&](const std::string &v,
                        std::string &e) { return number_in("", v, 0, 255, o.answers.check, e); }},
        {"--a2d",
         [&](const std::string &v, std::string &e) {
             std::size_t eq = v.find('=');
             int ch = 0;
             if (eq == std::string::npos) {
                 e = ": expected CH=VALUE, got '" + v + "'";
                 return false;
             }
             return number_in(" channel", v.substr(0, eq), 0, 7, ch, e) &&
                    number_in(" value", v.substr(eq + 1), 0, 65535, o.answers.a2d[ch], e);
         }},
        {"--count", word(o.answers.count)},
        {"--counter", word(o.answers.counter)},
        {"--pulsein", word(o.answers.pulsein)},
        {"--rctime", word(o.answers.rctime)},
        {"--reply-delay",
         [&](const std::string &v, std::string &e) {
             return number_in("", v, 0, 60000, o.reply_delay_ms, e);
         }},
    };
    const std::map<std::string, bool *> flags = {{"--silent", &o.silent},
                                                 {"--timestamps", &o.timestamps},
                                                 {"--short-reply", &o.short_reply},
                                                 {"--help", &o.help},
                                                 {"-h", &o.help}};

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty())
                return "-- must be followed by a command";
            return "";
        }
        std::string value;
        bool inline_value = false;
        std::size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        if (auto f = flags.find(arg); f != flags.end() && !inline_value) {
            *f->second = true;
            continue;
        }
        auto s = valued.find(arg);
        if (s == valued.end())
            return "unknown option '" + std::string(argv[i]) + "'";
        if (!inline_value) {
            if (i + 1 >= argc)
                return arg + " needs a value";
            value = argv[++i];
        }
        std::string error;
        if (!s->second(value, error))
            return arg + error;
    }
    return "";
}

} // namespace kq7sim
