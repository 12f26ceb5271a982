// kq7ctl: kq7 controller operations from the shell.
//
//   kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]...
//
// The whole line is checked before the port is opened, so a bad line sends nothing. Commands run
// in order over one open port; each query prints its reply on a line of its own. The library's
// timeout bounds every step; a timer bounds only the final close, whose drain the library
// cannot bound.

#include "command_language.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "standard_descriptors.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

std::string upper(const char *s) {
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

using Operation = kq7_operation;
using Operand = kq7_operand;

// The library's table of operations, for range-for.
struct Table {
    const Operation *first;
    std::size_t count;
    const Operation *begin() const { return first; }
    const Operation *end() const { return first + count; }
};

Table operations() {
    std::size_t count = 0;
    const Operation *first = kq7_operations(&count);
    return {first, count};
}

std::string range_of(const Operand &o) {
    if (!o.power_of_two)
        return std::to_string(o.min) + ".." + std::to_string(o.max);
    std::string s; // "1, 2, 4 or 8"
    for (long v = o.min; v <= o.max; v *= 2)
        s += (s.empty() ? "" : v * 2 > o.max ? " or " : ", ") + std::to_string(v);
    return s;
}

void print_help() {
    std::printf("Usage: kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]...\n"
                "Runs kq7 controller operations on the board at PORT, in order, over one open\n"
                "port. Each query prints its reply on a line of its own. Numbers are decimal or\n"
                "hexadecimal after 0x.\n\n"
                "Options:\n"
                "  --hex              print replies as 0x.. instead of decimal\n"
                "  --timeout SECONDS  wait at most this long for each step (default 2)\n"
                "  -h, --help         show this help\n\n"
                "Commands:\n");
    for (const Operation &op : operations()) {
        std::string ranges;
        for (int i = 0; i < op.operand_count; ++i)
            ranges += (ranges.empty() ? "" : ", ") + upper(op.operands[i].name) + " " +
                      range_of(op.operands[i]);
        const char *reply = op.reply == KQ7_REPLY_BYTE   ? "-> byte"
                            : op.reply == KQ7_REPLY_WORD ? "-> word"
                                                         : "";
        std::string line = "  " + synopsis(op);
        line.resize(28, ' ');
        line += reply;
        line.resize(37, ' ');
        line += ranges;
        line.erase(line.find_last_not_of(' ') + 1);
        std::printf("%s\n", line.c_str());
    }
}

// Set by the timer that bounds the final close: the library then drops the output the board
// would not take, and puts the port's settings back at once.
volatile std::sig_atomic_t close_overran = 0;

void on_timeout(int) { close_overran = 1; }

// After the first expiry the timer repeats: one that fired before the close began to wait
// would otherwise leave it waiting for ever.
void arm(double seconds) {
    struct itimerval t = {};
    long usec = static_cast<long>(seconds * 1e6);
    t.it_value.tv_sec = usec / 1000000;
    t.it_value.tv_usec = usec % 1000000;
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
std::string failure(const std::string &port, const Operation &op, int error,
                    const std::string &timeout_text) {
    if (error == ETIMEDOUT)
        return op.reply == KQ7_REPLY_NONE
                   ? port + ": the line did not take " + op.name + " within " + timeout_text + " s"
                   : "no reply from the controller on " + port + " within " + timeout_text + " s";
    if (op.reply == KQ7_REPLY_NONE)
        return port + ": " + op.name + ": write failed: " + std::strerror(error);
    return port + ": " + op.name + ": " + std::strerror(error);
}

} // namespace

int main(int argc, char **argv) {
    kq7util::open_standard_descriptors(); // before the port can take 1 or 2
    bool hex = false;
    std::string timeout_text = "2";
    enum { opt_hex = 256, opt_timeout };
    const struct option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                          {"hex", no_argument, nullptr, opt_hex},
                                          {"timeout", required_argument, nullptr, opt_timeout},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0; // our own messages, in our own words
    // "+": options end at PORT, so that a negative operand such as pwm's -1 is no option.
    for (int c; (c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            print_help();
            return 0;
        case opt_hex:
            hex = true;
            break;
        case opt_timeout:
            timeout_text = optarg;
            break;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            return usage_error("unknown option '" + std::string(argv[optind - 1]) + "'");
        }
    }
    int i = optind;
    char *end = nullptr;
    double timeout = std::strtod(timeout_text.c_str(), &end);
    if (timeout_text.empty() || *end != '\0' || !(timeout > 0) || timeout > 86400)
        return usage_error("--timeout: '" + timeout_text +
                           "' is not a number of seconds in (0, 86400]");
    // The library counts whole milliseconds: a shorter timeout would be no timeout at all.
    if (timeout < 0.001)
        return usage_error("--timeout: '" + timeout_text +
                           "' is shorter than the shortest timeout, 0.001 s");
    if (i >= argc)
        return usage_error("missing PORT");
    std::string port = argv[i++];
    if (i >= argc)
        return usage_error("missing COMMAND");
    std::vector<Step> steps;
    if (auto error = parse_words(std::vector<std::string>(argv + i, argv + argc), steps))
        return usage_error(*error);

    // The open cannot block (the library opens without waiting for a carrier), and each step is
    // bounded by the library's timeout.
    kq7_options options{static_cast<int>(std::lround(timeout * 1000)), 0};
    kq7_board *board = kq7_open(port.c_str(), &options);
    if (!board) {
        std::fprintf(stderr, "kq7ctl: %s: %s\n", port.c_str(), std::strerror(errno));
        return 1;
    }
    int status = 0;
    for (const Step &step : steps) {
        int result = kq7_call(board, step.op, step.args.data());
        if (result < 0) {
            std::fprintf(stderr, "kq7ctl: %s\n",
                         failure(port, *step.op, errno, timeout_text).c_str());
            status = 1;
            break;
        }
        if (step.op->reply == KQ7_REPLY_BYTE)
            std::printf(hex ? "0x%02x\n" : "%d\n", result);
        else if (step.op->reply == KQ7_REPLY_WORD)
            std::printf(hex ? "0x%04x\n" : "%d\n", result);
        std::fflush(stdout); // printed replies stay printed whatever happens next
    }
    // Closing waits for the output to drain, which a board holding CTS off would make last for
    // ever. Without SA_RESTART the timer interrupts that wait; the port's settings go back either
    // way.
    struct sigaction sa = {};
    sa.sa_handler = on_timeout;
    sigaction(SIGALRM, &sa, nullptr);
    arm(timeout);
    kq7_close(board);
    disarm();
    if (close_overran) {
        std::fprintf(stderr, "kq7ctl: %s: the controller did not take the last bytes within %s s\n",
                     port.c_str(), timeout_text.c_str());
        status = 1;
    }
    return status;
}
