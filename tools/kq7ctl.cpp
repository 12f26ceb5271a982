// SPDX-License-Identifier: MIT
// kq7ctl: kq7 controller operations from the shell, and finding the port a board is on.
//
//   kq7ctl [OPTIONS] [PORT] COMMAND [ARG...] [COMMAND [ARG...]]... [-f FILE]...
//   kq7ctl [OPTIONS] find [PATH...]
//   kq7ctl [OPTIONS] --list mqtt://BROKER
//
// The whole list, scripts included, is checked before the port is opened, so a bad line sends
// nothing. Commands run in order over one open port; each query prints its reply on a line of
// its own, or with --every each round's replies on one line. The library's timeout bounds every
// step; a timer bounds the final close, whose drain the library bounds only while the output
// does not move. Ctrl-C, SIGTERM, SIGHUP and SIGPIPE stop the step under way at once, the
// port's settings are put back, and kq7ctl ends by the signal.

#include "command_language.h"
#include "ctl_fleet.h"
#include "ctl_options.h"
#include "ctl_port.h"
#include "find_ports.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "nearest_command.h"
#include "period.h"
#include "port_messages.h"
#include "program_version.h"
#include "seconds.h"
#include "standard_descriptors.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <sys/time.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using kq7ctl::Seconds;

namespace {

const char usage_text[] =
    "Usage: kq7ctl [OPTIONS] [PORT] COMMAND [ARG...] [COMMAND [ARG...]]... [-f FILE]...\n"
    "   or: kq7ctl [OPTIONS] find [PATH...]\n"
    "   or: kq7ctl [OPTIONS] --list URL\n"
    "   or: kq7ctl [OPTIONS] SOCKET watch READING PERIOD [watch READING PERIOD]...\n"
    "Runs kq7 controller operations on the board at PORT (without one: $KQ7_PORT),\n"
    "in order, over one open port. Each query prints its reply on a line of its own.\n"
    "Numbers are decimal or hexadecimal after 0x; a LEVEL or ON takes on and off too.\n"
    "-f FILE takes the commands of a script (- for standard input): commands as on\n"
    "the command line, any number a line, # starts a comment; before PORT, its\n"
    "commands come first.\n"
    "PORT is a device, a kq7d socket, or mqtt://[USER@]HOST[:PORT]/NAME for the board\n"
    "a kq7d bridges to that broker as NAME (mqtts:// over TLS); NAME + runs the\n"
    "commands on every online board there, printing a line per board (a watch there:\n"
    "a line per event, NAME: READING VALUE).\n"
    "find lists the serial ports on which a board answers check, each by the name to\n"
    "use, and those another program holds (left alone): the usual names, or each\n"
    "PATH (a glob pattern too), each waited on for --timeout (0.25 s for find).\n"
    "watch prints a reading of the board a kq7d serves on SOCKET (or bridges to a\n"
    "broker: its mqtt:// URL), then each change.\n\n"
    "Options:\n"
    "  -f FILE            run the commands of the script FILE first (- for standard\n"
    "                     input); after PORT, -f may stand among the commands\n"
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
    "  -h, --help         show this help\n"
    "  --version          print the version\n\n"
    "watch: through the kq7d serving SOCKET or URL, print READING VALUE at once and at each\n"
    "change, until interrupted; READING pins, pin/N, a2d/CHANNEL or counter, polled\n"
    "by kq7d every PERIOD (10ms..24h in ms, s or min: 50ms, 1s).\n\n"
    "Commands:\n";

// Set by the timer that bounds the final close: the library then drops the output the board
// would not take, and puts the port's settings back at once.
volatile std::sig_atomic_t close_overran = 0;
// The signal that ended the run (Ctrl-C, SIGTERM, a hang-up, a reader that left); 0 while none
// has.
// Atomic, as the fleet's threads read it too; lock-free, so the handler may set it (on ARMv5,
// Debian's armel, "sometimes": through the kernel's helpers, which a handler may use too).
std::atomic<int> interrupted{0};
static_assert(ATOMIC_INT_LOCK_FREE > 0, "a signal handler sets it");
// Set once the final close has begun: the timer is the close's from then on.
volatile std::sig_atomic_t closing = 0;

// Standard input or output was closed when kq7ctl started. /dev/null stands in for each, so that
// the port cannot take descriptor 0 or 1, but a script read from there would be no script, and
// a reply printed there would be lost unseen.
bool input_closed = false;
bool output_closed = false;

void on_alarm(int) {
    if (closing)
        close_overran = 1;
}

// A signal that comes just before the library begins a wait would leave that wait to run its
// course: until the close, the timer nudges every 10 ms, each nudge ending any wait at once.
// (setitimer is a plain system call here, safe in a handler.)
void on_interrupt(int sig) {
    interrupted = sig;
    if (closing)
        return;        // the close's own timer bounds it, and this signal ended its wait
    int saved = errno; // the interrupted code may be about to look at its own
    struct itimerval nudge = {};
    nudge.it_value.tv_usec = nudge.it_interval.tv_usec = 10000;
    setitimer(ITIMER_REAL, &nudge, nullptr);
    errno = saved;
}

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

// Ctrl-C, SIGTERM, a hang-up or a reader of standard output that left stop the step under way,
// the port's settings put back. A signal ignored by whoever started kq7ctl (nohup, a shell's
// background job) stays ignored; SIGPIPE ignored makes a reader that left an output error. No
// SA_RESTART: a sleep or a wait of the board ends at once.
void install_stop_handlers() {
    struct sigaction stop = {};
    stop.sa_handler = on_interrupt;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction before;
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(sig, &stop, nullptr);
    }
    struct sigaction alarm = {};
    alarm.sa_handler = on_alarm;
    sigaction(SIGALRM, &alarm, nullptr);
}

// Ended by the signal, as the shell expects of a program it interrupted.
void end_if_interrupted() {
    if (!interrupted)
        return;
    disarm();
    signal(interrupted, SIG_DFL);
    raise(interrupted);
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kq7ctl: %s\nTry 'kq7ctl --help'.\n", message.c_str());
    return 2;
}

// What went wrong with a step, in the words of the run's end.
std::string failure(const std::string &port, const kq7_operation &op, int error,
                    const std::string &timeout_text) {
    // Through kq7d (its socket, a broker) the library says what is known of a request that got
    // no answer: that it went, and may have been applied.
    const std::string detail = kq7_error_detail();
    if (error == ETIMEDOUT && !detail.empty())
        return port + ": " + detail;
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
// the reason reported. A reader that left ends the run by SIGPIPE, which says so already.
bool print(const std::string &text) {
    if (!output_closed && std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) == 0)
        return true;
    int error = output_closed ? EBADF : errno;
    // A reader that left (SIGPIPE), or a signal that ended a write it held up: the run ends by
    // the signal, which says so already.
    if (!(error == EPIPE && interrupted == SIGPIPE) && !(error == EINTR && interrupted))
        std::fprintf(stderr, "kq7ctl: standard output: %s\n", std::strerror(error));
    return false;
}

// "pwm -1 200 0": a step as it was written.
std::string describe(const kq7wire::Step &step) {
    std::string s = step.op->name;
    for (int arg : step.args)
        s += " " + std::to_string(arg);
    return s;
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
std::optional<std::string> parse_list(const std::vector<std::string> &words,
                                      std::vector<kq7wire::Step> &steps) {
    std::vector<std::string> group;
    auto flush = [&] {
        auto e = kq7wire::parse_words(group, steps);
        group.clear();
        return e;
    };
    bool read_stdin = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "-f") {
            group.push_back(words[i]);
            continue;
        }
        if (auto e = flush())
            return e;
        if (++i >= words.size())
            return "-f needs a file name (- for standard input)";
        const std::string &name = words[i];
        std::optional<std::string> error;
        if (name == "-") {
            if (read_stdin)
                return "-f -: standard input can be read only once";
            if (input_closed)
                return "-f -: standard input is closed";
            read_stdin = true;
            error = kq7wire::parse_script(std::cin, "standard input", steps);
        } else {
            std::ifstream in(name);
            if (!in)
                return name + ": " + std::strerror(errno);
            error = kq7wire::parse_script(in, name, steps);
        }
        if (error)
            return error;
    }
    return flush();
}

// Says so when the board's output is held back by flow control: the likely reason that the line
// did not take a command, or a reply did not come. True when it said so.
bool say_if_held_back(kq7_board *board, const std::string &port) {
    if (kq7_held_back(board) != 1)
        return false;
    std::fprintf(stderr, "kq7ctl: %s: %s\n", port.c_str(), kq7util::held_back_text);
    return true;
}

struct Run {
    std::string port;
    std::string timeout_text;
    kq7wire::Style style;
    bool every = false;
};

// One pass over the steps: 0, or 1 after a failure (already reported). unsent: the last command
// whose bytes may not have gone out yet (none once a query has been answered).
int run_round(kq7_board *board, const std::vector<kq7wire::Step> &steps, const Run &run,
              std::string &unsent) {
    std::string line; // with --every: the round's replies
    for (const kq7wire::Step &step : steps) {
        if (interrupted)
            return 0;
        if (!step.op) {
            pause_until(std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(step.sleep_ms));
            continue;
        }
        unsent = describe(step);
        int result = kq7_call(board, step.op, step.args.data());
        if (result >= 0 && step.op->reply != KQ7_REPLY_NONE)
            unsent.clear(); // answered: all before it went out
        if (result < 0) {
            int e = errno;
            if (e == EINTR && interrupted)
                return 0;
            if (run.every && !line.empty())
                print(line + (run.style.json ? "]" : "") + "\n");
            std::fprintf(stderr, "kq7ctl: %s\n",
                         failure(run.port, *step.op, e, run.timeout_text).c_str());
            if (e == ETIMEDOUT)
                say_if_held_back(board, run.port);
            return 1;
        }
        if (step.op->reply == KQ7_REPLY_NONE)
            continue;
        std::string reply = kq7wire::format_reply(step, result, run.style);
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

struct Watch {
    std::string reading;
    std::chrono::milliseconds period;
};

// A reading as kq7d names it: pins, counter, pin/N or a2d/CHANNEL, N and CHANNEL 0..7.
bool is_reading(const std::string &r) {
    if (r == "pins" || r == "counter")
        return true;
    return (r.rfind("pin/", 0) == 0 || r.rfind("a2d/", 0) == 0) && r.size() == 5 && r[4] >= '0' &&
           r[4] <= '7';
}

// The words after PORT when they begin with watch: watch READING PERIOD, any number of times.
std::optional<std::string> parse_watches(const std::vector<std::string> &words,
                                         std::vector<Watch> &watches) {
    for (std::size_t i = 0; i < words.size(); i += 3) {
        if (words[i] != "watch")
            return "'" + words[i] + "': a list of watches takes only watch READING PERIOD";
        if (i + 2 >= words.size())
            return "watch: missing " + std::string(i + 1 >= words.size() ? "READING" : "PERIOD") +
                   " (watch READING PERIOD)";
        const std::string &reading = words[i + 1];
        if (!is_reading(reading))
            return "watch: '" + reading + "' is not a reading: a2d/CHANNEL, pin/N, pins or counter";
        Watch w{reading, {}};
        if (auto e = kq7util::parse_period(words[i + 2], w.period))
            return "watch: " + *e;
        watches.push_back(w);
    }
    return std::nullopt;
}

// Watches the readings through kq7d, printing each event, until a signal: 0, or 1 after a
// failure (reported).
int run_watches(kq7_board *board, const std::vector<Watch> &watches, const Run &run) {
    for (const Watch &w : watches)
        if (kq7_watch(board, w.reading.c_str(), static_cast<int>(w.period.count())) != 0) {
            int e = errno;
            if (e == EINTR && interrupted)
                return 0;
            if (e == ENOTSUP)
                std::fprintf(stderr,
                             "kq7ctl: %s: watch goes through kq7d, which polls for its watchers; "
                             "give the socket of a kq7d that serves this port, or the URL of "
                             "the board it bridges to a broker\n",
                             run.port.c_str());
            else
                std::fprintf(stderr, "kq7ctl: %s: watch %s: %s\n", run.port.c_str(),
                             w.reading.c_str(), std::strerror(e));
            return 1;
        }
    while (!interrupted) {
        char reading[KQ7_READING_SIZE];
        int value = 0;
        if (kq7_next_event(board, reading, sizeof reading, &value, -1) != 0) {
            if (errno == EINTR && interrupted)
                return 0;
            std::fprintf(stderr, "kq7ctl: %s: watch: %s\n", run.port.c_str(), std::strerror(errno));
            return 1;
        }
        if (!print(kq7ctl::event_text("", reading, value, run.style) + "\n"))
            return 1;
    }
    return 0;
}

// The rounds of the steps: one, or with --every one each period until a signal or a failure:
// 0, or 1 after a failure (reported).
int run_rounds(kq7_board *board, const std::vector<kq7wire::Step> &steps, const Run &run,
               const std::optional<Seconds> &every, std::string &unsent) {
    auto period = every ? std::chrono::seconds(every->sec) + std::chrono::microseconds(every->usec)
                        : std::chrono::microseconds(0);
    int status = 0;
    for (auto round = std::chrono::steady_clock::now(); !interrupted;) {
        status = run_round(board, steps, run, unsent);
        if (status != 0 || !run.every)
            break;
        // The next round on the schedule: rounds a stall (a slow board, a stopped process)
        // made miss are skipped, not run back to back to catch up.
        round += period;
        if (auto now = std::chrono::steady_clock::now(); round < now)
            round += ((now - round) / period + 1) * period;
        pause_until(round);
    }
    return status;
}

// Closes the board, bounded by the timer: the run's status, or 1 when the close failed
// (reported). unsent: the last command whose bytes may not have gone out.
int close_board(kq7_board *board, int status, const std::string &unsent, const Run &run,
                const Seconds &timeout) {
    // Closing waits for the output to drain, which a board holding CTS off would make last for
    // ever. The timer (or another signal) ends that wait: the library drops the output left and
    // puts the port's settings back at once, and says so. The timer becomes the close's with
    // the signals held off, and a nudge still pending is taken away, so that neither can pass
    // for the close's timer running out.
    sigset_t held, unheld;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM})
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &unheld);
    disarm();
    sigset_t nudge;
    sigemptyset(&nudge);
    sigaddset(&nudge, SIGALRM);
    struct timespec now = {0, 0};
    while (sigtimedwait(&nudge, nullptr, &now) == SIGALRM) {
    }
    // Asked before the close, which frees the board: output waiting now while CTS is off is what
    // a close that runs out would have been held back by.
    bool held_back = status == 0 && kq7_held_back(board) == 1;
    closing = 1;
    arm(timeout);
    sigprocmask(SIG_SETMASK, &unheld, nullptr);
    int closed = kq7_close(board);
    int close_error = errno;
    disarm();
    if (closed != 0) {
        std::string dropped = "dropped what was still queued";
        if (!unsent.empty())
            dropped += ", up to and including " + unsent;
        if (close_error == ETIMEDOUT || (close_error == EINTR && close_overran)) {
            std::fprintf(stderr,
                         "kq7ctl: %s: the controller did not take the last bytes within %s s: %s\n",
                         run.port.c_str(), run.timeout_text.c_str(), dropped.c_str());
            if (held_back)
                std::fprintf(stderr, "kq7ctl: %s: %s\n", run.port.c_str(), kq7util::held_back_text);
        } else if (close_error == EINTR)
            std::fprintf(stderr, "kq7ctl: %s: interrupted before the last bytes went out: %s\n",
                         run.port.c_str(), dropped.c_str());
        else if (status == 0) // a line that failed during a step was reported there
            std::fprintf(stderr, "kq7ctl: %s: closing: %s\n", run.port.c_str(),
                         std::strerror(close_error));
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    input_closed = fcntl(0, F_GETFD) == -1 && errno == EBADF;
    output_closed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
    kq7util::open_standard_descriptors(); // before the port can take 1 or 2
    kq7ctl::Options opts;
    if (auto error = kq7ctl::parse_options(argc, argv, opts))
        return usage_error(*error);
    if (opts.help)
        return print(usage_text + kq7wire::command_list()) ? 0 : 1;
    if (opts.version)
        return kq7util::print_version("kq7ctl");
    Run run;
    run.timeout_text = opts.timeout_text;
    run.style = opts.style;
    run.every = opts.every.has_value();
    const std::vector<std::string> &operands = opts.operands;
    // The open cannot block (the library opens without waiting for a carrier), and each step is
    // bounded by the library's timeout.
    kq7_options options{};
    options.timeout_ms = static_cast<int>(opts.timeout.milliseconds());
    options.mqtt_password_file = opts.password_file.empty() ? nullptr : opts.password_file.c_str();
    options.mqtt_cafile = opts.cafile.empty() ? nullptr : opts.cafile.c_str();
    bool finding = !operands.empty() && operands[0] == "find";
    if ((opts.list || finding) && !opts.scripts.empty())
        return usage_error(std::string("-f does not go with ") + (opts.list ? "--list" : "find"));
    if (opts.list) {
        if (operands.empty())
            return usage_error("--list needs the broker's URL");
        if (operands.size() > 1)
            return usage_error("--list takes the broker's URL alone, no COMMAND");
        return kq7ctl::list_fleet(operands[0].c_str(), options, run.style.json);
    }
    if (finding) {
        if (run.every || run.style.json)
            return usage_error(std::string(run.every ? "--every" : "--json") +
                               " does not go with find");
        // A signal ends the search once the port under way is closed, its settings put back.
        install_stop_handlers();
        int status = kq7ctl::find_ports(
            std::vector<std::string>(operands.begin() + 1, operands.end()), options.timeout_ms,
            run.style.hex, print, [] { return interrupted != 0; });
        end_if_interrupted();
        return status;
    }
    kq7ctl::Target target = kq7ctl::split_port(operands, std::getenv("KQ7_PORT"));
    run.port = target.port;
    std::vector<std::string> words;
    // The scripts of -f before PORT come first.
    for (const std::string &script : opts.scripts) {
        words.push_back("-f");
        words.push_back(script);
    }
    words.insert(words.end(), target.words.begin(), target.words.end());
    if (words.empty())
        return usage_error(run.port.empty() ? "missing PORT" : "missing COMMAND");
    std::vector<kq7wire::Step> steps;
    std::vector<Watch> watches;
    bool watching = words[0] == "watch";
    if (!watching && !kq7_find_operation(words[0].c_str()) &&
        kq7wire::nearest_command(words[0], {"watch"}) == "watch")
        return usage_error("unknown command '" + words[0] + "': did you mean 'watch'?");
    if (auto error = watching ? parse_watches(words, watches) : parse_list(words, steps))
        return usage_error(*error);
    // No port: the one the environment names, as kq7sim names its own for its command.
    if (run.port.empty())
        return usage_error("missing PORT (none given, and KQ7_PORT is not set)");
    bool fleet = kq7ctl::is_fleet(run.port);
    if (fleet && run.every)
        return usage_error("--every runs on one board, not on every board of a broker");
    if (!watches.empty() && run.every)
        return usage_error("--every: a watch prints each change already");

    install_stop_handlers();
    if (fleet && !watches.empty()) {
        std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;
        for (const Watch &w : watches)
            asked.emplace_back(w.reading, w.period);
        int status = kq7ctl::watch_fleet(run.port, asked, options, run.style, interrupted);
        end_if_interrupted();
        return status;
    }
    if (fleet) {
        int status = kq7ctl::run_on_fleet(
            run.port, steps, options, run.style,
            [&](const std::string &port, const kq7_operation &op, int e) {
                return failure(port, op, e, run.timeout_text);
            },
            interrupted);
        end_if_interrupted();
        return status;
    }
    kq7_board *board = kq7_open(run.port.c_str(), &options);
    if (!board) {
        int e = errno;
        std::fprintf(stderr, "kq7ctl: %s\n",
                     kq7util::open_failure(run.port, e, kq7_error_detail()).c_str());
        return 1;
    }
    kq7_set_interruptible(board, 1);
    std::string unsent;
    int status = watches.empty() ? run_rounds(board, steps, run, opts.every, unsent)
                                 : run_watches(board, watches, run);
    status = close_board(board, status, unsent, run, opts.timeout);
    end_if_interrupted();
    return status;
}
