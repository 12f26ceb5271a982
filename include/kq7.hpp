// SPDX-License-Identifier: MIT
// kq7.hpp: the C++ API over kq7's handle API. A kq7::board is one open port: movable, not
// copyable, closed by its destructor. Each method is one of the table's operations, by the same
// name; an operand it lets you leave out (pwm's arg) takes the table's default. Failures throw
// std::system_error with the errno (std::errc::timed_out when a reply did not come in time; a
// port the user may not open names the group to join when that would mend it, as
// kq7_permission_hint does); an operand out of range throws std::out_of_range before anything
// is sent.
// Threads may share a board's methods; closing, moving and destroying it are its owner's, once
// the others are done with it: cancel() (from any thread) makes their calls end at once.
#pragma once

#include "kq7.h"
#include "kq7_operations.h"

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kq7 {

namespace detail {

// An operation of the table with its operands checked, ready for kq7_call.
struct checked_call {
    const kq7_operation *op;
    int operands[3];
};

// The operation of that name with these operands, those left out taking the table's defaults.
// An operand out of range throws std::out_of_range with kq7ctl's message; a name the table does
// not have, or operands it cannot take, std::invalid_argument.
inline checked_call check(const char *name, std::initializer_list<int> operands) {
    const kq7_operation *op = kq7_find_operation(name);
    if (!op)
        throw std::invalid_argument(std::string("kq7: no operation named '") + name + "'");
    int given = static_cast<int>(operands.size());
    if (given > op->operand_count)
        throw std::invalid_argument(std::string(name) + ": " + std::to_string(given) +
                                    " operands given, it takes " +
                                    std::to_string(op->operand_count));
    checked_call c{op, {0, 0, 0}};
    long wide[3] = {0, 0, 0};
    int i = 0;
    for (int v : operands) {
        wide[i] = v;
        c.operands[i++] = v;
    }
    for (; i < op->operand_count; ++i) {
        const kq7_operand &o = op->operands[i];
        if (!o.has_default)
            throw std::invalid_argument(std::string(name) + ": missing " + o.name);
        wide[i] = o.default_value;
        c.operands[i] = static_cast<int>(o.default_value);
    }
    char message[128] = "";
    if (kq7_check_operands(op, wide, message, sizeof message) != 0)
        throw std::out_of_range(message);
    return c;
}

} // namespace detail

struct options {
    std::chrono::milliseconds timeout{0}; // 0: wait for each reply as long as it takes
    bool shared = false;                  // false: exclusive use of the port
    // Boards on an MQTT broker (mqtt://[USER@]HOST[:PORT]/NAME): "" for the defaults, as
    // kq7_options' fields of the same names have them.
    std::string mqtt_password_file = {};
    std::string mqtt_cafile = {};
};

class board {
  public:
    explicit board(const std::string &path, options o = {}) {
        auto ms = o.timeout.count();
        if (ms < 0 || ms > 2147483647)
            throw std::out_of_range("kq7::board: timeout " + std::to_string(ms) +
                                    " ms is out of range 0..2147483647");
        kq7_options c{};
        c.timeout_ms = static_cast<int>(ms);
        c.shared = o.shared ? 1 : 0;
        c.mqtt_password_file =
            o.mqtt_password_file.empty() ? nullptr : o.mqtt_password_file.c_str();
        c.mqtt_cafile = o.mqtt_cafile.empty() ? nullptr : o.mqtt_cafile.c_str();
        handle_ = kq7_open(path.c_str(), &c);
        if (!handle_) {
            int error = errno;
            std::string detail = kq7_error_detail();
            throw std::system_error(error, std::generic_category(),
                                    (detail.empty() ? path : path + ": " + detail) +
                                        hint(path, error));
        }
    }
    board(board &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    board &operator=(board &&other) noexcept {
        if (this != &other) {
            kq7_close(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    board(const board &) = delete;
    board &operator=(const board &) = delete;
    ~board() { kq7_close(handle_); }

    // Closes the port now, reporting a failure the destructor would have to keep quiet.
    void close() {
        if (kq7_close(std::exchange(handle_, nullptr)) != 0)
            fail("close");
    }
    kq7_board *native_handle() { return handle_; }
    // Makes every call on the board, in any thread, now and after, throw std::system_error with
    // std::errc::operation_canceled (see kq7_cancel); the destructor still closes it as usual.
    void cancel() { done(kq7_cancel(open_handle()), "cancel"); }
    // true: a wait a signal interrupts throws std::system_error with std::errc::interrupted
    // (see kq7_set_interruptible); false (the default): interrupted waits go on.
    void set_interruptible(bool on) {
        done(kq7_set_interruptible(open_handle(), on ? 1 : 0), "set_interruptible");
    }

    void write(int value) {
        if (value < 0 || value > 255)
            throw std::out_of_range("write: value " + std::to_string(value) +
                                    " is out of range 0..255");
        done(kq7_write(open_handle(), value), "write");
    }
    int read() { return done(kq7_read(open_handle()), "read"); }
    int readword() { return done(kq7_readword(open_handle()), "readword"); }
    bool ready() { return done(kq7_ready(open_handle()), "ready") == 1; }

    void reset() { run("reset", {}); }
    void settris(int value) { run("settris", {value}); }
    void setpins(int value) { run("setpins", {value}); }
    void setled(int on) { run("setled", {on}); }
    void low(int pin) { run("low", {pin}); }
    void high(int pin) { run("high", {pin}); }
    void toggle(int pin) { run("toggle", {pin}); }
    void pulseout(int pin, int arg) { run("pulseout", {pin, arg}); }
    void writeee(int addr, int value) { run("writeee", {addr, value}); }
    void pwm(int channel, int duty) { run("pwm", {channel, duty}); } // arg: the table's default
    void pwm(int channel, int duty, int arg) { run("pwm", {channel, duty, arg}); }
    void argdecr() { run("argdecr", {}); }
    void argincr() { run("argincr", {}); }
    void repeat(int times) { run("repeat", {times}); }
    void resetall() { run("resetall", {}); }
    void freq(int pin, int arg, int freq) { run("freq", {pin, arg, freq}); }
    void setcounter(int scale, int flag) { run("setcounter", {scale, flag}); }

    int check() { return run("check", {}); }
    int input(int pin) { return run("input", {pin}); }
    int a2d(int channel) { return run("a2d", {channel}); }
    int count(int pin, int arg) { return run("count", {pin, arg}); }
    int readee(int addr) { return run("readee", {addr}); }
    int gettris() { return run("gettris", {}); }
    int getpins() { return run("getpins", {}); }
    int counter() { return run("counter", {}); }
    int pulsein(int pin, int level) { return run("pulsein", {pin, level}); }
    int rctime(int pin, int level) { return run("rctime", {pin, level}); }

    // Through kq7d only (std::errc::not_supported on a serial line): see kq7_watch.
    void watch(const std::string &reading, std::chrono::milliseconds period) {
        done(kq7_watch(open_handle(), reading.c_str(), static_cast<int>(period.count())), "watch");
    }
    void unwatch(const std::string &reading) {
        done(kq7_unwatch(open_handle(), reading.c_str()), "unwatch");
    }
    void unwatch() { done(kq7_unwatch(open_handle(), nullptr), "unwatch"); }
    struct event {
        std::string reading; // "pins", "pin/2", "a2d/3", "counter"
        int value;
    };
    // The next event of the watches, or nothing when none came within timeout (negative: no
    // limit); other failures throw.
    std::optional<event> next_event(std::chrono::milliseconds timeout) {
        char reading[KQ7_READING_SIZE];
        int value = 0;
        if (kq7_next_event(open_handle(), reading, sizeof reading, &value,
                           static_cast<int>(timeout.count())) == 0)
            return event{reading, value};
        if (errno == ETIMEDOUT)
            return std::nullopt;
        fail("next_event");
    }

    // A sim: board's world (see kq7_sim_request): "pin 2 1", "a2d 3 512", "silent on"...; a
    // request it does not take throws std::system_error (std::errc::invalid_argument) saying
    // why, any other board std::errc::not_supported.
    void sim_request(const std::string &request) {
        if (kq7_sim_request(open_handle(), request.c_str()) != 0)
            fail_with_detail(request);
    }
    // What a sim: board does: "led", "pins", "pin/N", "tris", "arg", "pwm/C", "eeprom/ADDRESS".
    int sim_output(const std::string &output) {
        int value = kq7_sim_output(open_handle(), output.c_str());
        if (value < 0)
            fail_with_detail(output);
        return value;
    }
    // The lines of a sim: board's trace not taken yet, oldest first.
    std::vector<std::string> sim_trace() {
        std::vector<std::string> lines;
        char line[KQ7_SIM_TRACE_SIZE];
        int r;
        while ((r = kq7_sim_next_trace(open_handle(), line, sizeof line)) == 1)
            lines.emplace_back(line);
        done(r, "sim_trace");
        return lines;
    }

  private:
    // " (the port's group is dialout, ...)" when joining a group would let the user open path.
    static std::string hint(const std::string &path, int error) {
        char text[512];
        if ((error != EACCES && error != EPERM) ||
            kq7_permission_hint(path.c_str(), text, sizeof text) <= 0)
            return "";
        return std::string(" (") + text + ")";
    }
    [[noreturn]] static void fail_with_detail(const std::string &what) {
        int error = errno;
        std::string detail = kq7_error_detail();
        throw std::system_error(error, std::generic_category(),
                                detail.empty() ? what : what + ": " + detail);
    }
    [[noreturn]] static void fail(const char *what) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    static int done(int result, const char *what) {
        if (result < 0)
            fail(what);
        return result;
    }
    kq7_board *open_handle() {
        if (!handle_)
            throw std::system_error(EBADF, std::generic_category(), "kq7::board is closed");
        return handle_;
    }
    int run(const char *name, std::initializer_list<int> operands) {
        detail::checked_call c = detail::check(name, operands);
        return done(kq7_call(open_handle(), c.op, c.operands), name);
    }

    kq7_board *handle_ = nullptr;
};

} // namespace kq7
