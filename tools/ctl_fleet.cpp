// SPDX-License-Identifier: MIT
#include "ctl_fleet.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace kq7ctl {

namespace {

struct ListFree {
    void operator()(kq7_board_status *list) const { kq7_free_board_list(list); }
};

std::string reason(const std::string &what, int error) {
    std::string detail = kq7_error_detail();
    return what + ": " + std::strerror(error) + (detail.empty() ? "" : " (" + detail + ")");
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string utc(long long since) {
    if (since <= 0)
        return "";
    std::time_t t = static_cast<std::time_t>(since);
    std::tm tm{};
    char text[32];
    if (!gmtime_r(&t, &tm) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm))
        return "";
    return text;
}

// The broker of a fleet URL: mqtt://HOST/+ without its "/+".
std::string broker_of(const std::string &port) { return port.substr(0, port.size() - 2); }

struct Outcome {
    std::string replies; // the board's replies, as its line shows them
    std::string error;   // "" when every step ran
};

Outcome run_board(const std::string &port, const std::vector<kq7wire::Step> &steps,
                  const kq7_options &options, const kq7wire::Style &style,
                  const FailureText &failure, const std::atomic<int> &interrupted) {
    Outcome out;
    kq7_board *board = kq7_open(port.c_str(), &options);
    if (!board) {
        out.error = reason(port, errno);
        return out;
    }
    for (const kq7wire::Step &step : steps) {
        if (interrupted)
            break;
        if (!step.op) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.sleep_ms));
            continue;
        }
        int result = kq7_call(board, step.op, step.args.data());
        if (result < 0) {
            out.error = failure(port, *step.op, errno);
            break;
        }
        if (step.op->reply == KQ7_REPLY_NONE)
            continue;
        std::string reply = kq7wire::format_reply(step, result, style);
        out.replies += (out.replies.empty() ? "" : style.json ? "," : " ") + reply;
    }
    kq7_close(board);
    return out;
}

// The names of the boards online on the broker, in order: false, the reason said, when the
// broker cannot list them.
bool online_boards(const std::string &broker, const kq7_options &options,
                   std::vector<std::string> &names) {
    kq7_board_status *raw = nullptr;
    long count = kq7_list_boards(broker.c_str(), &options, &raw);
    if (count < 0) {
        std::fprintf(stderr, "kq7ctl: %s\n", reason(broker, errno).c_str());
        return false;
    }
    std::unique_ptr<kq7_board_status, ListFree> list(raw);
    for (long i = 0; i < count; ++i)
        if (raw[i].online)
            names.push_back(raw[i].name);
    return true;
}

} // namespace

bool is_fleet(const std::string &port) {
    return (port.rfind("mqtt://", 0) == 0 || port.rfind("mqtts://", 0) == 0) && port.size() > 2 &&
           port.compare(port.size() - 2, 2, "/+") == 0;
}

int list_fleet(const std::string &url, const kq7_options &options, bool json) {
    kq7_board_status *raw = nullptr;
    long count = kq7_list_boards(url.c_str(), &options, &raw);
    if (count < 0) {
        std::fprintf(stderr, "kq7ctl: %s\n", reason(url, errno).c_str());
        return 1;
    }
    std::unique_ptr<kq7_board_status, ListFree> list(raw);
    std::string text;
    for (long i = 0; i < count; ++i) {
        const kq7_board_status &b = raw[i];
        std::string since = utc(b.since);
        if (json)
            text += "{\"name\":" + json_string(b.name) +
                    ",\"online\":" + (b.online ? "true" : "false") +
                    ",\"version\":" + (*b.version ? json_string(b.version) : "null") +
                    ",\"since\":" + (since.empty() ? "null" : json_string(since)) + "}\n";
        else
            text += std::string(b.name) + " " + (b.online ? "online" : "offline") + " " +
                    (*b.version ? b.version : "-") + " " + (since.empty() ? "-" : since) + "\n";
    }
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kq7ctl: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int run_on_fleet(const std::string &port, const std::vector<kq7wire::Step> &steps,
                 const kq7_options &options, const kq7wire::Style &style,
                 const FailureText &failure, const std::atomic<int> &interrupted) {
    const std::string broker = broker_of(port);
    std::vector<std::string> names;
    if (!online_boards(broker, options, names))
        return 1;
    std::vector<Outcome> outcomes(names.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < names.size(); ++i)
        runs.emplace_back([&, i] {
            outcomes[i] =
                run_board(broker + "/" + names[i], steps, options, style, failure, interrupted);
        });
    for (std::thread &t : runs)
        t.join();
    int status = 0;
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Outcome &o = outcomes[i];
        status |= o.error.empty() ? 0 : 1;
        if (style.json)
            text += "{\"board\":" + json_string(names[i]) + ",\"replies\":[" + o.replies + "]" +
                    (o.error.empty() ? "" : ",\"error\":" + json_string(o.error)) + "}\n";
        else
            text += names[i] + ": " +
                    (o.error.empty()
                         ? (o.replies.empty() ? "ok" : o.replies)
                         : (o.replies.empty() ? "" : o.replies + " ") + "error: " + o.error) +
                    "\n";
    }
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kq7ctl: standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return status;
}

std::string event_text(const std::string &board, const char *reading, int value,
                       const kq7wire::Style &style) {
    if (style.json)
        return "{" + (board.empty() ? "" : "\"board\":" + json_string(board) + ",") +
               "\"reading\":" + json_string(reading) + ",\"value\":" + std::to_string(value) + "}";
    char text[16]; // bytes and words as kq7ctl prints the replies of getpins and counter
    bool word = reading[0] == 'a' || reading[0] == 'c';
    std::snprintf(text, sizeof text, !style.hex ? "%d" : word ? "0x%04x" : "0x%02x", value);
    return (board.empty() ? "" : board + ": ") + reading + " " + text;
}

int watch_fleet(const std::string &port,
                const std::vector<std::pair<std::string, std::chrono::milliseconds>> &watches,
                const kq7_options &options, const kq7wire::Style &style,
                const std::atomic<int> &interrupted) {
    const std::string broker = broker_of(port);
    std::vector<std::string> names;
    if (!online_boards(broker, options, names))
        return 1;
    if (names.empty()) {
        std::fprintf(stderr, "kq7ctl: %s: no board is online there\n", broker.c_str());
        return 1;
    }
    std::mutex output; // a line at a time, whichever board's
    bool output_failed = false;
    std::vector<bool> watched(names.size(), false);
    auto say = [&](const std::string &text, FILE *to) {
        std::lock_guard<std::mutex> hold(output);
        if (to == stdout && output_failed)
            return false;
        if (std::fputs(text.c_str(), to) == EOF || std::fflush(to) != 0) {
            if (to == stdout && !interrupted) {
                output_failed = true;
                std::fprintf(stderr, "kq7ctl: standard output: %s\n", std::strerror(errno));
            }
            return false;
        }
        return true;
    };
    // The wait for an event ends this often to look at the signal: the boards' own waits are
    // not interruptible by it, each being another thread's.
    constexpr int look_ms = 200;
    std::vector<std::thread> boards;
    for (std::size_t i = 0; i < names.size(); ++i)
        boards.emplace_back([&, i] {
            const std::string url = broker + "/" + names[i];
            kq7_board *board = kq7_open(url.c_str(), &options);
            if (!board) {
                say("kq7ctl: " + reason(url, errno) + "\n", stderr);
                return;
            }
            for (const auto &[reading, period] : watches)
                if (kq7_watch(board, reading.c_str(), static_cast<int>(period.count())) != 0) {
                    say("kq7ctl: " + reason(url + ": watch " + reading, errno) + "\n", stderr);
                    kq7_close(board);
                    return;
                }
            {
                std::lock_guard<std::mutex> hold(output);
                watched[i] = true;
            }
            bool away = false; // offline, said once until an event comes again
            while (!interrupted) {
                char reading[KQ7_READING_SIZE];
                int value = 0;
                if (kq7_next_event(board, reading, sizeof reading, &value, look_ms) == 0) {
                    away = false;
                    if (!say(event_text(names[i], reading, value, style) + "\n", stdout))
                        break;
                    continue;
                }
                int e = errno;
                if (e == ETIMEDOUT)
                    continue;
                if (e != EIO) {
                    say("kq7ctl: " + reason(url + ": watch", e) + "\n", stderr);
                    break;
                }
                if (!away)
                    say("kq7ctl: " + reason(url + ": watch", e) + "; waiting for it\n", stderr);
                away = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(look_ms));
            }
            kq7_close(board);
        });
    for (std::thread &t : boards)
        t.join();
    bool any = false;
    for (bool w : watched)
        any = any || w;
    return !any || output_failed ? 1 : 0;
}

} // namespace kq7ctl
