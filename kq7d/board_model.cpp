// SPDX-License-Identifier: MIT
#include "board_model.h"

#include "kq7_operations.h"

#include <cstdio>

namespace kq7d {

std::optional<bool> BoardState::is_input(int pin) const {
    if (!tris)
        return std::nullopt;
    return ((*tris >> pin) & 1) != 0;
}

std::optional<bool> BoardState::output_level(int pin) const {
    std::optional<bool> input = is_input(pin);
    if (!input || *input)
        return std::nullopt;
    return written[static_cast<std::size_t>(pin)];
}

struct BoardModel::Ops {
    const kq7_operation *reset = kq7_find_operation("reset");
    const kq7_operation *resetall = kq7_find_operation("resetall");
    const kq7_operation *settris = kq7_find_operation("settris");
    const kq7_operation *setpins = kq7_find_operation("setpins");
    const kq7_operation *setled = kq7_find_operation("setled");
    const kq7_operation *low = kq7_find_operation("low");
    const kq7_operation *high = kq7_find_operation("high");
    const kq7_operation *toggle = kq7_find_operation("toggle");
    const kq7_operation *pwm = kq7_find_operation("pwm");
    const kq7_operation *repeat = kq7_find_operation("repeat");
    const kq7_operation *freq = kq7_find_operation("freq");
    const kq7_operation *input = kq7_find_operation("input");
    const kq7_operation *gettris = kq7_find_operation("gettris");
    const kq7_operation *getpins = kq7_find_operation("getpins");
};

// The table is looked up once, for every model.
BoardModel::BoardModel()
    : ops_(*[] {
          static const Ops ops;
          return &ops;
      }()) {}

int BoardModel::subscribe(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.emplace_back(next_id_, std::move(listener));
    return next_id_++;
}

void BoardModel::unsubscribe(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto i = listeners_.begin(); i != listeners_.end(); ++i)
        if (i->first == id) {
            listeners_.erase(i);
            return;
        }
}

BoardState BoardModel::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void BoardModel::apply(const kq7_operation &op, const int *operands, int reply) {
    // The board runs the command after a repeat that many times: only a toggle's effect
    // depends on how many (a command with an argument load repeats that load instead, which
    // changes nothing kept here).
    bool repeated = repeat_pending_;
    repeat_pending_ = &op == ops_.repeat;
    const Ops &o = ops_;
    if (&op == o.reset || &op == o.resetall) {
        reset_state();
    } else if (&op == o.settris) {
        set_tris(operands[0]);
    } else if (&op == o.setpins) {
        for (int pin = 0; pin < 8; ++pin)
            set_written(pin, ((operands[0] >> pin) & 1) != 0);
    } else if (&op == o.setled) {
        set_led(operands[0] != 0);
    } else if (&op == o.low || &op == o.high) {
        set_written(operands[0], &op == o.high);
    } else if (&op == o.toggle) {
        std::optional<bool> level;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            level = state_.written[static_cast<std::size_t>(operands[0])];
        }
        set_written(operands[0], level && !repeated ? std::optional<bool>(!*level) : std::nullopt);
    } else if (&op == o.pwm) {
        int channel = operands[0];
        set_pwm(channel, channel < 0 ? operands[1] & 0xFE : operands[1]);
    } else if (&op == o.freq) {
        set_frequency(FrequencyOutput{true, operands[0], operands[1], operands[2]});
    } else if (&op == o.gettris) {
        std::optional<int> known = state().tris;
        int read = reply & 0xFF;
        // After a repeat the board answers as many times: what this reply stands for is unclear.
        if (known && *known != read && !repeated) {
            char what[64];
            std::snprintf(what, sizeof what, "the pins' directions read 0x%02x, not 0x%02x", read,
                          *known);
            contradicted(what);
        }
        set_tris(read);
    } else if (&op == o.getpins || &op == o.input) {
        learn_levels(op, operands, reply, repeated);
    }
}

// The level read of an output pin is the level written to it: the board's driver wins. A level
// read that is not the one kq7d wrote is a contradiction, unless the frequency output drives
// that pin. (A frequency output not known, as at start, is taken for off: one that kq7d did not
// see started would be taken for a reset.)
void BoardModel::learn_levels(const kq7_operation &op, const int *operands, int reply,
                              bool repeated) {
    BoardState now = state();
    if (!now.tris)
        return;
    bool all = &op == ops_.getpins;
    for (int pin = 0; pin < 8; ++pin) {
        if (((*now.tris >> pin) & 1) || (!all && pin != operands[0]))
            continue;
        bool level = all ? ((reply >> pin) & 1) != 0 : reply != 0;
        const std::optional<bool> &written = now.written[static_cast<std::size_t>(pin)];
        bool free_of_frequency = !(now.frequency && now.frequency->on && now.frequency->pin == pin);
        if (written && *written != level && free_of_frequency && !repeated) {
            contradicted("output pin " + std::to_string(pin) + " reads " +
                         (level ? "high" : "low") + ", though kq7d drives it " +
                         (*written ? "high" : "low"));
            return; // its direction is not known now: the levels read are no output's
        }
    }
    for (int pin = 0; pin < 8; ++pin) {
        if (((*now.tris >> pin) & 1) || (!all && pin != operands[0]))
            continue;
        set_written(pin, all ? ((reply >> pin) & 1) != 0 : reply != 0);
    }
}

// What a reset changes is no longer known: all of it (the read that found the contradiction
// gives back what it read).
void BoardModel::contradicted(std::string what) {
    forget_all();
    contradiction_ = std::move(what);
}

std::optional<std::string> BoardModel::take_contradiction() {
    std::optional<std::string> found;
    found.swap(contradiction_);
    return found;
}

void BoardModel::failed(const kq7_operation &op, const int *operands) {
    repeat_pending_ = false;
    const Ops &o = ops_;
    if (&op == o.reset || &op == o.resetall) {
        forget_all();
    } else if (&op == o.settris) {
        set_tris(std::nullopt);
    } else if (&op == o.setpins) {
        for (int pin = 0; pin < 8; ++pin)
            set_written(pin, std::nullopt);
    } else if (&op == o.setled) {
        set_led(std::nullopt);
    } else if (&op == o.low || &op == o.high || &op == o.toggle) {
        set_written(operands[0], std::nullopt);
    } else if (&op == o.pwm) {
        set_pwm(operands[0], std::nullopt);
    } else if (&op == o.freq) {
        set_frequency(std::nullopt);
    } else if (&op == o.repeat) {
        repeat_pending_ = true; // it may have reached the board: the next toggle is not known
    }
}

void BoardModel::forget_all() {
    repeat_pending_ = false;
    set_tris(std::nullopt);
    for (int pin = 0; pin < 8; ++pin)
        set_written(pin, std::nullopt);
    set_led(std::nullopt);
    for (int channel = -1; channel < 8; ++channel)
        set_pwm(channel, std::nullopt);
    set_frequency(std::nullopt);
}

// reset and resetall both bring the board up as it powers on: every pin an input, written
// low, the LED off, every duty 0, no frequency.
void BoardModel::reset_state() {
    repeat_pending_ = false;
    set_tris(0xFF);
    for (int pin = 0; pin < 8; ++pin)
        set_written(pin, false);
    set_led(false);
    for (int channel = -1; channel < 8; ++channel)
        set_pwm(channel, 0);
    set_frequency(FrequencyOutput{});
}

void BoardModel::set_tris(std::optional<int> value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.tris == value)
            return;
        state_.tris = value;
    }
    tell({BoardChange::What::tris, 0, value});
}

void BoardModel::set_written(int pin, std::optional<bool> level) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &kept = state_.written[static_cast<std::size_t>(pin)];
        if (kept == level)
            return;
        kept = level;
    }
    tell({BoardChange::What::written, pin,
          level ? std::optional<int>(*level ? 1 : 0) : std::nullopt});
}

void BoardModel::set_led(std::optional<bool> on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.led == on)
            return;
        state_.led = on;
    }
    tell({BoardChange::What::led, 0, on ? std::optional<int>(*on ? 1 : 0) : std::nullopt});
}

void BoardModel::set_pwm(int channel, std::optional<int> duty) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &kept = state_.duty[static_cast<std::size_t>(channel + 1)];
        if (kept == duty)
            return;
        kept = duty;
    }
    tell({BoardChange::What::pwm, channel, duty});
}

void BoardModel::set_frequency(std::optional<FrequencyOutput> output) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_.frequency == output)
            return;
        state_.frequency = output;
    }
    tell({BoardChange::What::frequency, output ? output->pin : 0,
          output ? std::optional<int>(output->on ? 1 : 0) : std::nullopt});
}

void BoardModel::tell(const BoardChange &change) {
    std::vector<std::pair<int, Listener>> listeners;
    BoardState now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners = listeners_;
        now = state_;
    }
    for (auto &entry : listeners)
        entry.second(change, now);
}

} // namespace kq7d
