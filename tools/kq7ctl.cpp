// kq7ctl: kq7 controller operations from the shell.
//
//   kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]... [-f FILE]...
//   kq7ctl [OPTIONS] --list mqtt://BROKER
//
// The whole list, scripts included, is checked before the port is opened, so a bad line sends
// nothing. Commands run in order over one open port; each query prints its reply on a line of
// its own, or with --every each round's replies on one line. The library's timeout bounds every
// step; a timer bounds only the final close, whose drain the library cannot bound.

#include "command_language.h"
#include "ctl_fleet.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "seconds.h"
#include "standard_descriptors.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <string>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace lang = kq7_command_language;
using kq7ctl::Seconds;

namespace {

constexpr long most_seconds = 86400;

const char usage_text[] =
    "Usage: kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]... [-f FILE]...\n"
    "       kq7ctl [OPTIONS] --list URL\n"
    "Runs kq7 controller operations on the board at PORT, in order, over one open\n"
    "port. Each query prints its reply on a line of its own. Numbers are decimal or\n"
    "hexadecimal after 0x. -f FILE takes the commands of a script (- for standard\n"
    "input): commands as on the command line, any number a line, # starts a comment.\n"
    "PORT is a device, a kq7d socket, or mqtt://[USER@]HOST[:PORT]/NAME for the board\n"
    "a kq7d bridges to that broker as NAME (mqtts:// over TLS); NAME + runs the\n"
    "commands on every online board there, printing a line per board.\n\n"
    "Options:\n"
    "  --hex              print replies as 0x.. instead of decimal\n"
    "  --json             print each reply as {\"command\":..,\"args\":[..],\"reply\":..}\n"
    "  --every SECONDS    run the whole list again every SECONDS until interrupted,\n"
    "                     each round's replies on one line\n"
    "  --timeout SECONDS  wait at most this long for each step (default 2, at most 86400)\n"
    "  --list             list the boards on the broker at URL, a line each: name,\n"
    "                     online or offline, kq7 version, since when\n"
    "  --mqtt-password-file FILE\n"
    "                     the broker's password for the URL's user, on FILE's first\n"
    "                     line (default: $KQ7_MQTT_PASSWORD_FILE)\n"
    "  --mqtt-cafile FILE\n"
    "                     for mqtts://: the authority that signed the broker's\n"
    "                     certificate (default: the system's)\n"
    "  -h, --help         show this help\n\n"
    "Commands:\n";

// Set by the timer that bounds the final close: the library then drops the output the board
// would not take, and puts the port's settings back at once.
volatile std::sig_atomic_t close_overran = 0;
// The signal that ended the run (Ctrl-C, SIGTERM, a hang-up); 0 while none has.
volatile std::sig_atomic_t interrupted = 0;

void on_timeout(int) { close_overran = 1; }
void on_interrupt(int sig) { interrupted = sig; }

// After the first expiry the timer repeats: one that fired before the close began to wait
// would otherwise leave it waiting for ever.
void arm(const Seconds &after) {
    struct itimerval t = {};
    t.it_value.tv_sec = after.sec;
    t.it_value.tv_usec = after.usec;
    t.it_interval.tv_usec = 100000;
    setitimer(ITIMER_REAL, &t, nullptr);
}

void disarm() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kq7ctl: %s\nTry 'kq7ctl --help'.\n", message.c_str());
    return 2;
}

// What went wrong with a step, in the words of the run's end.
std::string failure(const std::string &port, const kq7_operation &op, int error,
                    const std::string &timeout_text) {
    if (error == ETIMEDOUT)
        return op.reply == KQ7_REPLY_NONE
                   ? port + ": the line did not take " + op.name + " within " + timeout_text + " s"
                   : "no reply from the controller on " + port + " within " + timeout_text + " s";
    if (error == EPROTO)
        return "incomplete reply from the controller on " + port + ": " + op.name +
               " got one byte of its two within " + timeout_text + " s";
    if (op.reply == KQ7_REPLY_NONE)
        return port + ": " + op.name + ": write failed: " + std::strerror(error);
    return port + ": " + op.name + ": " + std::strerror(error);
}

// Text to standard output, which may refuse it (a full disk, a closed pipe): false then, with
// the reason reported.
bool print(const std::string &text) {
    if (std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0)
        return true;
    std::fprintf(stderr, "kq7ctl: standard output: %s\n", std::strerror(errno));
    return false;
}

// Sleeps until `until`, or less when a signal ends the run.
void pause_until(std::chrono::steady_clock::time_point until) {
    while (!interrupted) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec t = {static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
        nanosleep(&t, nullptr); // EINTR: the loop looks at `interrupted`
    }
}

// The steps of the words after PORT: commands, and the scripts of -f FILE among them.
std::string parse_list(const std::vector<std::string> &words, std::vector<lang::Step> &steps) {
    std::vector<std::string> group;
    auto flush = [&] {
        std::string e = lang::parse_words(group, steps);
        group.clear();
        return e;
    };
    bool read_stdin = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "-f") {
            group.push_back(words[i]);
            continue;
        }
        if (std::string e = flush(); !e.empty())
            return e;
        if (++i >= words.size())
            return "-f needs a file name (- for standard input)";
        const std::string &name = words[i];
        std::string error;
        if (name == "-") {
            if (read_stdin)
                return "-f -: standard input can be read only once";
            read_stdin = true;
            error = lang::parse_script(std::cin, "standard input", steps);
        } else {
            std::ifstream in(name);
            if (!in)
                return name + ": " + std::strerror(errno);
            error = lang::parse_script(in, name, steps);
        }
        if (!error.empty())
            return error;
    }
    return flush();
}

struct Run {
    std::string port;
    std::string timeout_text;
    lang::Style style;
    bool every = false;
};

// One pass over the steps: 0, or 1 after a failure (already reported).
int run_round(kq7_board *board, const std::vector<lang::Step> &steps, const Run &run) {
    std::string line; // with --every: the round's replies
    for (const lang::Step &step : steps) {
        if (interrupted)
            return 0;
        if (!step.op) {
            pause_until(std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(step.sleep_ms));
            continue;
        }
        int result = kq7_call(board, step.op, step.args.data());
        if (result < 0) {
            int e = errno;
            if (e == EINTR && interrupted)
                return 0;
            if (run.every && !line.empty())
                print(line + (run.style.json ? "]" : "") + "\n");
            std::fprintf(stderr, "kq7ctl: %s\n",
                         failure(run.port, *step.op, e, run.timeout_text).c_str());
            return 1;
        }
        if (step.op->reply == KQ7_REPLY_NONE)
            continue;
        std::string reply = lang::format_reply(step, result, run.style);
        if (run.every)
            line +=
                (line.empty() ? (run.style.json ? "[" : "") : (run.style.json ? "," : " ")) + reply;
        else if (!print(reply + "\n")) // printed replies stay printed whatever happens next
            return 1;
    }
    if (run.every && !line.empty() && !print(line + (run.style.json ? "]" : "") + "\n"))
        return 1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    kq7util::open_standard_descriptors(); // before the port can take 1 or 2
    Run run;
    run.timeout_text = "2";
    std::string every_text;
    bool list = false;
    std::string password_file, cafile;
    enum { opt_hex = 256, opt_json, opt_timeout, opt_every, opt_list, opt_password, opt_cafile };
    const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"hex", no_argument, nullptr, opt_hex},
        {"json", no_argument, nullptr, opt_json},
        {"timeout", required_argument, nullptr, opt_timeout},
        {"every", required_argument, nullptr, opt_every},
        {"list", no_argument, nullptr, opt_list},
        {"mqtt-password-file", required_argument, nullptr, opt_password},
        {"mqtt-cafile", required_argument, nullptr, opt_cafile},
        {nullptr, 0, nullptr, 0}};
    opterr = 0; // our own messages, in our own words
    // "+": options end at PORT, so that a negative operand such as pwm's -1 is no option.
    for (int c; (c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            return print(usage_text + lang::command_list()) ? 0 : 1;
        case opt_hex:
            run.style.hex = true;
            break;
        case opt_json:
            run.style.json = true;
            break;
        case opt_timeout:
            run.timeout_text = optarg;
            break;
        case opt_every:
            every_text = optarg;
            run.every = true;
            break;
        case opt_list:
            list = true;
            break;
        case opt_password:
            password_file = optarg;
            break;
        case opt_cafile:
            cafile = optarg;
            break;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            return usage_error("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    auto timeout = kq7ctl::parse_seconds(run.timeout_text, most_seconds);
    if (!timeout || !(*timeout > Seconds{}))
        return usage_error("--timeout: '" + run.timeout_text +
                           "' is not a number of seconds in (0, 86400]");
    // The library counts whole milliseconds: a shorter timeout would be no timeout at all.
    if (timeout->milliseconds() < 1)
        return usage_error("--timeout: '" + run.timeout_text +
                           "' is shorter than the shortest timeout, 0.001 s");
    std::optional<Seconds> every;
    if (run.every) {
        every = kq7ctl::parse_seconds(every_text, most_seconds);
        if (!every || !(*every > Seconds{}))
            return usage_error("--every: '" + every_text +
                               "' is not a number of seconds in (0, 86400]");
    }
    // The open cannot block (the library opens without waiting for a carrier), and each step is
    // bounded by the library's timeout.
    kq7_options options{};
    options.timeout_ms = static_cast<int>(timeout->milliseconds());
    options.mqtt_password_file = password_file.empty() ? nullptr : password_file.c_str();
    options.mqtt_cafile = cafile.empty() ? nullptr : cafile.c_str();
    int i = optind;
    if (list) {
        if (i >= argc)
            return usage_error("--list needs the broker's URL");
        if (i + 1 < argc)
            return usage_error("--list takes the broker's URL alone, no COMMAND");
        return kq7ctl::list_fleet(argv[i], options, run.style.json);
    }
    if (i >= argc)
        return usage_error("missing PORT");
    run.port = argv[i++];
    if (i >= argc)
        return usage_error("missing COMMAND");
    bool fleet = kq7ctl::is_fleet(run.port);
    if (fleet && run.every)
        return usage_error("--every runs on one board, not on every board of a broker");
    std::vector<lang::Step> steps;
    std::string error = parse_list(std::vector<std::string>(argv + i, argv + argc), steps);
    if (!error.empty())
        return usage_error(error);

    // Ctrl-C, SIGTERM or a hang-up end the run between steps, the port's settings put back.
    struct sigaction stop = {};
    stop.sa_handler = on_interrupt; // no SA_RESTART: a sleep or wait ends at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);

    if (fleet) {
        int status = kq7ctl::run_on_fleet(
            run.port, steps, options, run.style,
            [&](const std::string &port, const kq7_operation &op, int e) {
                return failure(port, op, e, run.timeout_text);
            },
            interrupted);
        if (interrupted) {
            signal(interrupted, SIG_DFL);
            raise(interrupted);
        }
        return status;
    }
    kq7_board *board = kq7_open(run.port.c_str(), &options);
    if (!board) {
        int e = errno;
        std::string detail = kq7_error_detail();
        std::fprintf(stderr, "kq7ctl: %s: %s%s\n", run.port.c_str(), std::strerror(e),
                     detail.empty() ? "" : (" (" + detail + ")").c_str());
        return 1;
    }
    int status = 0;
    auto period = every ? std::chrono::seconds(every->sec) + std::chrono::microseconds(every->usec)
                        : std::chrono::microseconds(0);
    for (auto round = std::chrono::steady_clock::now(); !interrupted;) {
        status = run_round(board, steps, run);
        if (status != 0 || !run.every)
            break;
        round += period;
        pause_until(round);
    }
    // Closing waits for the output to drain, which a board holding CTS off would make last for
    // ever. Without SA_RESTART the timer interrupts that wait; the port's settings go back either
    // way.
    struct sigaction sa = {};
    sa.sa_handler = on_timeout;
    sigaction(SIGALRM, &sa, nullptr);
    arm(*timeout);
    kq7_close(board);
    disarm();
    if (close_overran) {
        std::fprintf(stderr, "kq7ctl: %s: the controller did not take the last bytes within %s s\n",
                     run.port.c_str(), run.timeout_text.c_str());
        status = 1;
    }
    if (interrupted) { // ended by the signal, as the shell expects of a program it interrupted
        signal(interrupted, SIG_DFL);
        raise(interrupted);
    }
    return status;
}
