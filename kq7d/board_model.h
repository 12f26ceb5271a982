// SPDX-License-Identifier: MIT
// What kq7d knows of the board's outputs: the LED, the pins' directions (tris), the levels
// written to the pins, every PWM duty and the frequency output. kq7d owns the port, so every
// command that reaches the board passes here as it runs: the socket's clients, programs using
// the library through the socket, the MQTT bridge's command and set topics and its polls, the
// page. Each value is known or not known; what the board cannot be asked for (the LED, the
// duties, the frequency) is not known until a request sets it or a reset puts it in its reset
// state. The board's readings (the pins' levels, A/D, the counter) are not kept here: watches.h
// polls them.
//
// A read whose answer contradicts what is known (gettris, the level of an output pin through
// getpins or input, a watch's poll being one of those) means the board's state changed outside
// kq7d: most likely it reset behind kq7d's back (a brown-out, its reset button), the line kept.
// Everything a reset changes is then not known (what was read excepted), the listeners hear each
// value go, and take_contradiction() says what was found, once, for the worker to log it and to
// read what can be read.
//
// Threading: the board worker's thread alone changes the model (apply, forget_all, ...), and
// calls the listeners on that thread (or, for the reads at start, on the thread running
// BoardWorker::start, before the worker's thread exists), one change at a time, in the order the
// board saw them, while the request that caused them is still running; so a listener must be quick
// and must never wait for an answer from the worker (BoardWorker::submit is fine, waiting for its
// done is a deadlock). state() may be called from any thread: it copies under a lock. subscribe and
// unsubscribe may be called from any thread, also from a listener.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

struct kq7_operation;

namespace kq7d {

// The frequency output as freq set it (freq PIN ARG FREQ); off after a reset.
struct FrequencyOutput {
    bool on = false; // false: no frequency is being sent (after a reset); the rest is 0
    int pin = 0;
    int arg = 0;
    int value = 0;
    bool operator==(const FrequencyOutput &o) const {
        return on == o.on && pin == o.pin && arg == o.arg && value == o.value;
    }
};

struct BoardState {
    // Bit N set: pin N is an input. Known from the start (gettris).
    std::optional<int> tris;
    // The level written to pin N (setpins, low, high, toggle): what an output pin drives. For an
    // output pin also learnt from getpins and input. Not known after a toggle the board may have
    // repeated (repeat before it), or a write that may not have reached the board.
    std::array<std::optional<bool>, 8> written{};
    std::optional<bool> led;
    // Index channel + 1: [0] is the main output (channel -1), [1..8] channels 0..7. The main
    // output keeps a duty's upper seven bits (pwm -1 201 leaves 200).
    std::array<std::optional<int>, 9> duty{};
    std::optional<FrequencyOutput> frequency;

    // The main output's duty, or channel 0..7's.
    const std::optional<int> &pwm(int channel) const { return duty[channel + 1]; }
    // Pin N as an output: the level it drives; nothing when it is an input or either is not known.
    std::optional<bool> output_level(int pin) const;
    // Pin N is an input: nothing when tris is not known.
    std::optional<bool> is_input(int pin) const;
};

// One value that changed, or became known or not known.
struct BoardChange {
    enum class What {
        tris,      // value: the byte
        written,   // index: the pin; value: 0 or 1, the level written to it
        led,       // value: 0 or 1
        pwm,       // index: the channel, -1 for the main output; value: the duty
        frequency, // value: 1 on, 0 off; the rest in BoardState::frequency
    };
    What what;
    int index = 0;
    std::optional<int> value; // nothing: no longer known
};

class BoardModel {
  public:
    // change: what changed; now: the whole state after it.
    using Listener = std::function<void(const BoardChange &change, const BoardState &now)>;

    BoardModel();

    // Listens from now on; returns an id for unsubscribe.
    int subscribe(Listener listener);
    void unsubscribe(int id);
    BoardState state() const;

    // --- Called by the board worker (its thread) only. ---
    // op ran on the board with these operands; reply is a query's reply (ignored for output
    // commands).
    void apply(const kq7_operation &op, const int *operands, int reply);
    // op failed part way (its bytes may or may not have reached the board): what it changes is
    // no longer known.
    void failed(const kq7_operation &op, const int *operands);
    // The board was lost, or may have been changed by something other than kq7d: nothing is
    // known.
    void forget_all();
    // What the last read that contradicted the model found ("the pins' directions read 0xff,
    // not 0x00"), once; nothing when no read has since the last call.
    std::optional<std::string> take_contradiction();
    // A repeat's count waits for the next command: a query sent now would be repeated.
    bool repeat_pending() const { return repeat_pending_; }

  private:
    void set_tris(std::optional<int> value);
    void set_written(int pin, std::optional<bool> level);
    void set_led(std::optional<bool> on);
    void set_pwm(int channel, std::optional<int> duty);
    void set_frequency(std::optional<FrequencyOutput> output);
    void reset_state();
    void learn_levels(const kq7_operation &op, const int *operands, int reply, bool repeated);
    void contradicted(std::string what);
    void tell(const BoardChange &change);

    struct Ops; // the operations the model tells apart, found once in the table
    const Ops &ops_;
    bool repeat_pending_ = false;              // a repeat's count waits for the next command
    std::optional<std::string> contradiction_; // found, not yet taken
    mutable std::mutex mutex_;                 // state_, listeners_
    BoardState state_;
    std::vector<std::pair<int, Listener>> listeners_;
    int next_id_ = 1;
};

} // namespace kq7d
