// SPDX-License-Identifier: MIT
// kq7hwtest: checks a kq7 board on its serial line, as any real board must behave, without
// assuming what its inputs read: the line's settings as the driver keeps them, the CTS sample,
// the check answered, the output not held back by flow control, round trips the board echoes
// (tris, pins, one EEPROM byte, each put back afterwards), every A/D channel answered in time,
// and the LED blinking for a person to see.
//
//   kq7hwtest [--timeout MS] [--blink-seconds N] [--eeprom-address ADDR] PORT
//
// One line per check ("ok", "FAIL" or "skip", its name, what was seen) and a summary; exit status
// 1 when any check failed, 2 on a usage error.

#include "kq7.hpp"
#include "option_value.h"
#include "port_messages.h"
#include "program_version.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] =
    R"(Usage: kq7hwtest [OPTIONS] PORT
Checks the kq7 board on the serial port PORT: the line's settings, CTS, that it answers check
with its output not held back by flow control, that the board echoes its tris and pins bytes and
an EEPROM byte (each put back afterwards), that it answers every A/D channel, and blinks its LED
for you to watch. The pins check drives all eight pins as outputs for a moment: disconnect
whatever drives them. Prints one line per check and a summary; exits with 1 when a check failed.

Options:
  --timeout MS           wait at most this long for each reply (default 1000)
  --blink-seconds N      blink the LED for N seconds, 0 to skip it (default 5)
  --eeprom-address ADDR  the EEPROM byte written and put back (default 0xffff)
  -h, --help             show this help
  --version              print the version
)";

struct Settings {
    int timeout_ms = 1000;
    int blink_seconds = 5;
    int eeprom_address = 0xffff;
    std::string port;
    bool version = false;
};

class Failed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex2(int v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%02x", v);
    return s;
}

// What a failed exchange with the board comes to, in the words of a check's line.
std::string failure(const std::system_error &e, int timeout_ms) {
    std::string within = " within " + std::to_string(timeout_ms) + " ms";
    if (e.code() == std::errc::timed_out)
        return "timed out: no reply, or output held back," + within;
    if (e.code() == std::errc::protocol_error)
        return "half a reply: the first byte of a word and no second" + within;
    return e.what();
}

// The results so far, each printed as it comes.
class Report {
  public:
    void ok(const std::string &name, const std::string &what) { line("ok  ", name, what, passed); }
    void fail(const std::string &name, const std::string &what) {
        line("FAIL", name, what, failed);
    }
    void skip(const std::string &name, const std::string &what) {
        line("skip", name, what, skipped);
    }
    // Runs a check that returns what it saw, or throws what went wrong.
    void run(const std::string &name, const std::function<std::string()> &check, int timeout_ms) {
        try {
            ok(name, check());
        } catch (const Failed &e) {
            fail(name, e.what());
        } catch (const std::system_error &e) {
            fail(name, failure(e, timeout_ms));
        }
    }
    int summary() const {
        std::printf("kq7hwtest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
        return failed ? 1 : 0;
    }

  private:
    static void line(const char *mark, const std::string &name, const std::string &what,
                     int &count) {
        ++count;
        std::printf("%s %s: %s\n", mark, name.c_str(), what.c_str());
        std::fflush(stdout);
    }
    int passed = 0, failed = 0, skipped = 0;
};

// One property of the line: where it lives in termios and the value kq7 needs there.
struct Flag {
    const char *name; // as stty spells it
    tcflag_t termios::*field;
    tcflag_t mask;
    tcflag_t want;
};

const Flag flags[] = {
    {"cs8", &termios::c_cflag, CSIZE, CS8},        {"crtscts", &termios::c_cflag, CRTSCTS, CRTSCTS},
    {"clocal", &termios::c_cflag, CLOCAL, CLOCAL}, {"cread", &termios::c_cflag, CREAD, CREAD},
    {"-parenb", &termios::c_cflag, PARENB, 0},     {"-cstopb", &termios::c_cflag, CSTOPB, 0},
    {"ignpar", &termios::c_iflag, IGNPAR, IGNPAR}, {"-icrnl", &termios::c_iflag, ICRNL, 0},
    {"-inlcr", &termios::c_iflag, INLCR, 0},       {"-igncr", &termios::c_iflag, IGNCR, 0},
    {"-istrip", &termios::c_iflag, ISTRIP, 0},     {"-ixon", &termios::c_iflag, IXON, 0},
    {"-ixoff", &termios::c_iflag, IXOFF, 0},       {"-opost", &termios::c_oflag, OPOST, 0},
    {"-icanon", &termios::c_lflag, ICANON, 0},     {"-echo", &termios::c_lflag, ECHO, 0},
    {"-isig", &termios::c_lflag, ISIG, 0},         {"-iexten", &termios::c_lflag, IEXTEN, 0},
};

// The settings as the driver keeps them, read through a descriptor of our own: what the library
// asked for is no proof of what the driver took.
std::string check_settings(const std::string &port) {
    int fd = open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Failed(std::string("cannot open it again to read them: ") + std::strerror(errno));
    termios t{};
    int got = tcgetattr(fd, &t);
    int error = errno;
    close(fd);
    if (got != 0)
        throw Failed(std::string("tcgetattr: ") + std::strerror(error));
    std::string wrong;
    auto add = [&wrong](const std::string &what) { wrong += (wrong.empty() ? "" : ", ") + what; };
    if (cfgetospeed(&t) != B57600 || cfgetispeed(&t) != B57600)
        add("not 57600 baud");
    for (const Flag &f : flags)
        if (((t.*f.field) & f.mask) != f.want)
            add(std::string("not ") + f.name);
    if (t.c_cc[VMIN] != 1 || t.c_cc[VTIME] != 0)
        add("reads not of one byte without a time limit (min " + std::to_string(t.c_cc[VMIN]) +
            ", time " + std::to_string(t.c_cc[VTIME]) + ")");
    if (!wrong.empty())
        throw Failed(wrong);
    return "57600 baud, cs8 crtscts clocal cread -parenb -cstopb, raw, min 1 time 0";
}

// A pseudo-terminal's slave side (Unix 98 ptys use majors 136..143).
bool is_pseudo_terminal(const std::string &port) {
    struct stat st {};
    return stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

void check_ready(kq7::board &board, const std::string &port, Report &report) {
    try {
        report.ok("ready", board.ready() ? "CTS asserted (1)" : "CTS not asserted (0)");
    } catch (const std::system_error &e) {
        if (e.code().value() == ENOTTY && is_pseudo_terminal(port))
            report.skip("ready", "a pseudo-terminal has no modem lines (-1, ENOTTY)");
        else
            report.fail("ready", std::string("-1: ") + e.what());
    }
}

// Sets each value, reads it back, then puts the first reading back and reads that too.
std::string echo_round_trips(const char *what, const std::function<void(int)> &set,
                             const std::function<int()> &get) {
    int before = get();
    std::string wrong;
    for (int v : {0x5a, 0xa5}) {
        set(v);
        int got = get();
        if (got != v)
            wrong +=
                std::string(wrong.empty() ? "" : "; ") + "set " + hex2(v) + ", read " + hex2(got);
    }
    set(before);
    int now = get();
    if (now != before)
        wrong += std::string(wrong.empty() ? "" : "; ") + "put back " + hex2(before) + ", read " +
                 hex2(now);
    if (!wrong.empty())
        throw Failed(std::string(what) + ": " + wrong);
    return std::string(what) + ": 0x5a and 0xa5 read back; " + hex2(before) + " put back";
}

void blink(kq7::board &board, int seconds, Report &report, int timeout_ms) {
    if (seconds == 0) {
        report.skip("led", "--blink-seconds 0");
        return;
    }
    report.run(
        "led",
        [&] {
            using namespace std::chrono;
            auto start = steady_clock::now();
            int toggles = 0;
            // Twice a second: slow enough to see, fast enough to tell from a steady light.
            for (auto at = start; at < start + seconds * 1s; at += 250ms) {
                std::this_thread::sleep_until(at);
                board.setled(++toggles % 2);
            }
            board.setled(0);
            return "blinked " + std::to_string(toggles / 2) + " times in " +
                   std::to_string(seconds) + " s, now off (watch the board's LED)";
        },
        timeout_ms);
}

volatile std::sig_atomic_t close_overran = 0;
void on_close_timeout(int) { close_overran = 1; }

// Closing waits for the output to drain, which a board holding CTS off would make last for
// ever: a timer without SA_RESTART interrupts that wait, which the board, made interruptible,
// then gives up (the library would otherwise wait again), and the settings go back either way.
void close_bounded(kq7::board &board, int timeout_ms, Report &report) {
    struct sigaction sa = {};
    sa.sa_handler = on_close_timeout;
    sigaction(SIGALRM, &sa, nullptr);
    board.set_interruptible(true);
    struct itimerval t = {};
    t.it_value.tv_sec = timeout_ms / 1000;
    t.it_value.tv_usec = (timeout_ms % 1000) * 1000;
    t.it_interval.tv_usec = 100000; // again, should the first expiry come before the wait
    setitimer(ITIMER_REAL, &t, nullptr);
    std::string error;
    try {
        board.close();
    } catch (const std::system_error &e) {
        error = e.what();
    }
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (close_overran)
        report.fail("close", "the board did not take the last bytes within " +
                                 std::to_string(timeout_ms) + " ms");
    else if (!error.empty())
        report.fail("close", error);
}

// What to try when the port does not answer at all: another port.
const char try_find[] = "; kq7ctl find lists the ports on which a board answers";

// Whether the board's output is held back by flow control, as its own check: the likely reason
// that nothing answered. True when it is.
bool check_flow(kq7::board &board, const std::string &port, Report &report) {
    errno = 0;
    int held = kq7_held_back(board.native_handle());
    if (held == 1)
        report.fail("flow", kq7util::held_back_text);
    else if (held == 0)
        report.ok("flow", "no output held back");
    else if (errno == ENOTTY && is_pseudo_terminal(port))
        report.skip("flow", "a pseudo-terminal has no modem lines (ENOTTY)");
    else
        report.fail("flow", std::string("cannot tell: ") + std::strerror(errno));
    return held == 1;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "kq7hwtest: %s\nTry 'kq7hwtest --help'.\n", message.c_str());
    return 2;
}

// Fills s from the command line, or says what is wrong with it.
std::optional<std::string> parse(int argc, char **argv, Settings &s, bool &help) {
    enum { opt_timeout = 256, opt_blink, opt_eeprom, opt_version };
    const struct option options[] = {{"help", no_argument, nullptr, 'h'},
                                     {"timeout", required_argument, nullptr, opt_timeout},
                                     {"blink-seconds", required_argument, nullptr, opt_blink},
                                     {"eeprom-address", required_argument, nullptr, opt_eeprom},
                                     {"version", no_argument, nullptr, opt_version},
                                     {nullptr, 0, nullptr, 0}};
    struct Valued {
        int option;
        const char *name;
        int lo, hi;
        int *field;
        const char *unit;
    };
    const Valued valued[] = {{opt_timeout, "--timeout", 1, 60000, &s.timeout_ms, "milliseconds"},
                             {opt_blink, "--blink-seconds", 0, 3600, &s.blink_seconds, ""},
                             {opt_eeprom, "--eeprom-address", 0, 65535, &s.eeprom_address, ""}};
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        if (c == 'h') {
            help = true;
            return std::nullopt;
        }
        if (c == opt_version) {
            s.version = true;
            return std::nullopt;
        }
        if (c == ':')
            return std::string(argv[optind - 1]) + " needs a value";
        if (c == '?')
            return "unknown option '" + std::string(argv[optind - 1]) + "'";
        for (const Valued &v : valued)
            if (v.option == c)
                if (auto e = kq7util::number_option(v.name, optarg, v.lo, v.hi, *v.field, v.unit))
                    return e;
    }
    if (optind >= argc)
        return "missing PORT";
    if (optind + 1 < argc)
        return "one PORT only, got '" + std::string(argv[optind + 1]) + "' too";
    s.port = argv[optind];
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    Settings s;
    bool help = false;
    std::optional<std::string> error = parse(argc, argv, s, help);
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (s.version)
        return kq7util::print_version("kq7hwtest");
    if (error)
        return usage_error(*error);

    Report report;
    std::optional<kq7::board> opened;
    try {
        opened.emplace(s.port, kq7::options{std::chrono::milliseconds(s.timeout_ms), false});
    } catch (const std::system_error &e) {
        int error = e.code().value();
        report.fail("open", kq7util::cannot_open(s.port, error) +
                                (error == ENOENT || error == ENOTTY ? try_find : ""));
        return report.summary();
    }
    kq7::board &board = *opened;
    report.ok("open", s.port);

    const int t = s.timeout_ms;
    report.run(
        "settings", [&] { return check_settings(s.port); }, t);
    check_ready(board, s.port, report);
    // A check that gets no answer is told apart: output held back (the next line says so), or
    // no board on this port.
    try {
        report.ok("check", "answered " + hex2(board.check()));
    } catch (const std::system_error &e) {
        bool silent = e.code() == std::errc::timed_out && kq7_held_back(board.native_handle()) != 1;
        report.fail("check", failure(e, t) + (silent ? try_find : ""));
    }
    if (check_flow(board, s.port, report)) {
        // Nothing reaches the board: every check after would time out in turn.
        for (const char *name : {"tris", "pins", "eeprom", "a2d", "led"})
            report.skip(name, "output held back (see flow)");
        close_bounded(board, t, report);
        return report.summary();
    }
    report.run(
        "tris",
        [&] {
            return echo_round_trips(
                "settris/gettris", [&](int v) { board.settris(v); },
                [&] { return board.gettris(); });
        },
        t);
    report.run(
        "pins",
        [&] {
            // As outputs, the pins read back what was set whatever is wired to them.
            int tris = board.gettris();
            board.settris(0x00);
            std::string seen;
            std::string wrong;
            try {
                seen = echo_round_trips(
                    "setpins/getpins with all pins outputs", [&](int v) { board.setpins(v); },
                    [&] { return board.getpins(); });
            } catch (const Failed &e) {
                wrong = e.what();
            }
            board.settris(tris);
            if (!wrong.empty())
                throw Failed(wrong);
            return seen + "; tris " + hex2(tris) + " put back";
        },
        t);
    report.run(
        "eeprom",
        [&] {
            int a = s.eeprom_address;
            int before = board.readee(a);
            int other = before ^ 0xff;
            board.writeee(a, other);
            int got = board.readee(a);
            board.writeee(a, before);
            int now = board.readee(a);
            char at_text[32];
            std::snprintf(at_text, sizeof at_text, "address 0x%04x: ", a);
            std::string at = at_text;
            if (got != other)
                throw Failed(at + "wrote " + hex2(other) + ", read " + hex2(got));
            if (now != before)
                throw Failed(at + "put back " + hex2(before) + ", read " + hex2(now));
            return at + hex2(other) + " written and read back; " + hex2(before) + " put back";
        },
        t);
    const kq7_operand &channel = kq7_find_operation("a2d")->operands[0];
    for (long ch = channel.min; ch <= channel.max; ++ch)
        report.run(
            "a2d " + std::to_string(ch),
            [&] { return "answered " + std::to_string(board.a2d(static_cast<int>(ch))); }, t);
    blink(board, s.blink_seconds, report, t);
    close_bounded(board, t, report);
    return report.summary();
}
