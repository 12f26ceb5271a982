// kq7ctl: kq7 controller operations from the shell.
//
//   kq7ctl [OPTIONS] PORT COMMAND [ARG...] [COMMAND [ARG...]]...
//
// The whole line is checked before the port is opened, so a bad line sends nothing. Commands run
// in order over one open port; each query prints its reply on a line of its own. A timer bounds
// every step, because the library waits for ever for a reply that never comes.

#include "kq7.h"
#include "number.h"
#include "standard_descriptors.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

struct Operand {
    const char *name;
    long lo;
    long hi;
    bool power_of_two = false; // setcounter's scale: 1, 2, 4 or 8 only
};

enum class Reply { None, Byte, Word };

struct Operation {
    const char *name;
    std::vector<Operand> operands;
    Reply reply;
    std::function<int(const std::vector<int> &)> call;
};

const Operand pin{"pin", 0, 7};
const Operand value{"value", 0, 255};
const Operand arg{"arg", 0, 65535};
const Operand addr{"addr", 0, 65535};
const Operand level{"level", 0, 1};

const std::vector<Operation> &operations() {
    using V = const std::vector<int> &;
    static const std::vector<Operation> table = {
        {"reset", {}, Reply::None, [](V) { return kq7reset(); }},
        {"settris", {value}, Reply::None, [](V a) { return kq7settris(a[0]); }},
        {"setpins", {value}, Reply::None, [](V a) { return kq7setpins(a[0]); }},
        {"setled", {{"on", 0, 1}}, Reply::None, [](V a) { return kq7setLED(a[0]); }},
        {"low", {pin}, Reply::None, [](V a) { return kq7low(a[0]); }},
        {"high", {pin}, Reply::None, [](V a) { return kq7high(a[0]); }},
        {"toggle", {pin}, Reply::None, [](V a) { return kq7toggle(a[0]); }},
        {"pulseout", {pin, arg}, Reply::None, [](V a) { return kq7pulseout(a[0], a[1]); }},
        {"writeee", {addr, value}, Reply::None, [](V a) { return kq7writeee(a[0], a[1]); }},
        {"pwm",
         {{"channel", -1, 7}, {"duty", 0, 255}, arg},
         Reply::None,
         [](V a) { return kq7pwm(a[0], a[1], a[2]); }},
        {"argdecr", {}, Reply::None, [](V) { return kq7argdecr(); }},
        {"argincr", {}, Reply::None, [](V) { return kq7argincr(); }},
        {"repeat", {{"times", 1, 65536}}, Reply::None, [](V a) { return kq7repeat(a[0]); }},
        {"resetall", {}, Reply::None, [](V) { return kq7resetall(); }},
        {"freq",
         {pin, arg, {"freq", 0, 32767}},
         Reply::None,
         [](V a) { return kq7freq(a[0], a[1], a[2]); }},
        {"setcounter",
         {{"scale", 1, 8, true}, {"flag", 0, 1}},
         Reply::None,
         [](V a) { return kq7setcounter(a[0], a[1]); }},
        {"check", {}, Reply::Byte, [](V) { return kq7check(); }},
        {"input", {pin}, Reply::Byte, [](V a) { return kq7input(a[0]); }},
        {"a2d", {{"channel", 0, 7}}, Reply::Word, [](V a) { return kq7a2d(a[0]); }},
        {"count", {pin, arg}, Reply::Word, [](V a) { return kq7count(a[0], a[1]); }},
        {"readee", {addr}, Reply::Byte, [](V a) { return kq7readee(a[0]); }},
        {"gettris", {}, Reply::Byte, [](V) { return kq7gettris(); }},
        {"getpins", {}, Reply::Byte, [](V) { return kq7getpins(); }},
        {"counter", {}, Reply::Word, [](V) { return kq7counter(); }},
        {"pulsein", {pin, level}, Reply::Word, [](V a) { return kq7pulsein(a[0], a[1]); }},
        {"rctime", {pin, level}, Reply::Word, [](V a) { return kq7rctime(a[0], a[1]); }},
    };
    return table;
}

const Operation *find_operation(const std::string &name) {
    for (const Operation &op : operations())
        if (name == op.name)
            return &op;
    return nullptr;
}

std::string upper(const char *s) {
    std::string u(s);
    for (char &c : u)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string synopsis(const Operation &op) {
    std::string s = op.name;
    for (const Operand &o : op.operands)
        s += " " + upper(o.name);
    return s;
}

std::string range_of(const Operand &o) {
    if (o.power_of_two)
        return "1, 2, 4 or 8";
    return std::to_string(o.lo) + ".." + std::to_string(o.hi);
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
        for (const Operand &o : op.operands)
            ranges += (ranges.empty() ? "" : ", ") + upper(o.name) + " " + range_of(o);
        const char *reply = op.reply == Reply::Byte   ? "-> byte"
                            : op.reply == Reply::Word ? "-> word"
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

std::string known_commands() {
    std::string s;
    for (const Operation &op : operations())
        s += (s.empty() ? "" : " ") + std::string(op.name);
    return s;
}

struct Step {
    const Operation *op;
    std::vector<int> args;
};

// Checks the whole list of commands; "" when it is good, else what is wrong.
std::string parse_steps(const std::vector<std::string> &words, std::vector<Step> &steps) {
    std::size_t i = 0;
    while (i < words.size()) {
        const Operation *op = find_operation(words[i]);
        if (!op) {
            if (!steps.empty() && kq7util::parse_number(words[i]))
                return std::string(steps.back().op->name) + ": extra operand '" + words[i] + "'";
            return "unknown command '" + words[i] + "'; known commands: " + known_commands();
        }
        ++i;
        Step step{op, {}};
        for (const Operand &o : op->operands) {
            if (i >= words.size())
                return std::string(op->name) + ": missing " + o.name + " (" + synopsis(*op) + ")";
            const std::string &w = words[i++];
            auto v = kq7util::parse_number(w);
            if (!v)
                return std::string(op->name) + ": " + o.name + " '" + w + "' is not a number";
            bool in_range = o.power_of_two ? (*v == 1 || *v == 2 || *v == 4 || *v == 8)
                                           : (*v >= o.lo && *v <= o.hi);
            if (!in_range)
                return std::string(op->name) + ": " + o.name + " " + w +
                       (o.power_of_two ? " is not one of " : " is out of range ") + range_of(o);
            step.args.push_back(static_cast<int>(*v));
        }
        steps.push_back(std::move(step));
    }
    return "";
}

// What the timer says if a step overruns. Kept ready-made: the handler may only write and exit.
std::string expiry_message;

void on_timeout(int) {
    ssize_t ignored = write(2, expiry_message.data(), expiry_message.size());
    (void)ignored;
    _exit(1);
}

void arm(double seconds, const std::string &message) {
    expiry_message = message + "\n";
    struct itimerval t = {};
    long usec = static_cast<long>(seconds * 1e6);
    t.it_value.tv_sec = usec / 1000000;
    t.it_value.tv_usec = usec % 1000000;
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
    if (i >= argc)
        return usage_error("missing PORT");
    std::string port = argv[i++];
    if (i >= argc)
        return usage_error("missing COMMAND");
    std::vector<Step> steps;
    std::string error = parse_steps(std::vector<std::string>(argv + i, argv + argc), steps);
    if (!error.empty())
        return usage_error(error);

    struct sigaction sa = {};
    sa.sa_handler = on_timeout;
    sigaction(SIGALRM, &sa, nullptr);

    // A serial port whose modem lines say "no carrier" can block the open itself.
    arm(timeout, "kq7ctl: " + port + ": the port did not open within " + timeout_text + " s");
    if (kq7openport(port.c_str()) < 0) {
        int e = errno;
        disarm();
        std::fprintf(stderr, "kq7ctl: %s: %s\n", port.c_str(), std::strerror(e));
        return 1;
    }
    int status = 0;
    for (const Step &step : steps) {
        if (step.op->reply == Reply::None)
            arm(timeout, "kq7ctl: " + port + ": the line did not take " + step.op->name +
                             " within " + timeout_text + " s");
        else
            arm(timeout, "kq7ctl: no reply from the controller on " + port + " within " +
                             timeout_text + " s");
        errno = 0;
        int result = step.op->call(step.args);
        int e = errno;
        disarm();
        if (result < 0) {
            if (step.op->reply == Reply::None)
                std::fprintf(stderr, "kq7ctl: %s: %s: write failed: %s\n", port.c_str(),
                             step.op->name, std::strerror(e));
            else if (e != 0)
                std::fprintf(stderr, "kq7ctl: %s: %s: %s\n", port.c_str(), step.op->name,
                             std::strerror(e));
            else
                std::fprintf(stderr, "kq7ctl: %s: %s: the line hung up before the reply\n",
                             port.c_str(), step.op->name);
            status = 1;
            break;
        }
        if (step.op->reply == Reply::Byte)
            std::printf(hex ? "0x%02x\n" : "%d\n", result);
        else if (step.op->reply == Reply::Word)
            std::printf(hex ? "0x%04x\n" : "%d\n", result);
        std::fflush(stdout); // printed replies stay printed whatever happens next
    }
    // Closing a serial port waits for its output to drain, which a board holding CTS off
    // would make last for ever.
    arm(timeout, "kq7ctl: " + port + ": the controller did not take the last bytes within " +
                     timeout_text + " s");
    kq7closeport();
    disarm();
    return status;
}
