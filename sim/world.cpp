// SPDX-License-Identifier: MIT
#include "world.h"

#include "option_value.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace kq7sim {

namespace {

constexpr int counter_input = 16;

std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

} // namespace

World::World(const Options &options) {
    for (int n = 0; n < pin_inputs; ++n)
        set(n, options.pins[static_cast<std::size_t>(n)], 0);
    for (int ch = 0; ch < a2d_inputs; ++ch)
        set(pin_inputs + ch, options.a2d[static_cast<std::size_t>(ch)], 0);
    Wave counter;
    counter.low = options.answers.counter;
    set(counter_input, counter, 0);
    find_next();
}

void World::start(Board &board) const {
    for (int i = 0; i < inputs; ++i)
        give(i, 0, board);
}

void World::set(int input, std::optional<Wave> wave, std::int64_t us) {
    Input &in = inputs_[static_cast<std::size_t>(input)];
    if (wave)
        wave->start_us = us;
    in.wave = wave;
    in.next = wave ? wave->next_step(us) : Wave::never;
}

void World::give(int input, std::int64_t us, Board &board) const {
    const std::optional<Wave> &wave = inputs_[static_cast<std::size_t>(input)].wave;
    int value = wave ? wave->at(us) : 0;
    if (input < pin_inputs) {
        int bit = 1 << input;
        board.answers.driven = wave ? board.answers.driven | bit : board.answers.driven & ~bit;
        board.answers.levels = value ? board.answers.levels | bit : board.answers.levels & ~bit;
    } else if (input < counter_input) {
        board.answers.a2d[static_cast<std::size_t>(input - pin_inputs)] = value;
    } else {
        board.answers.counter = value;
    }
}

// What an input is given: its value at `us`, or with `whole` its wave as it was set.
std::string World::describe(int input, std::int64_t us, bool whole) const {
    const std::optional<Wave> &wave = inputs_[static_cast<std::size_t>(input)].wave;
    std::string given = !wave ? "" : whole ? wave->text() : std::to_string(wave->at(us));
    if (input < pin_inputs)
        return "pin " + std::to_string(input) + (wave ? " driven " + given : " released");
    if (input < counter_input)
        return "a2d channel " + std::to_string(input - pin_inputs) + " at " + given;
    return "counter at " + given;
}

void World::find_next() {
    next_ = Wave::never;
    for (const Input &in : inputs_)
        next_ = std::min(next_, in.next);
}

void World::advance(
    Board &board, std::int64_t us,
    const std::function<void(std::int64_t, const std::vector<std::string> &)> &stepped) {
    while (next_ <= us) {
        std::int64_t t = next_;
        std::vector<std::string> traced;
        for (int i = 0; i < inputs; ++i) {
            Input &in = inputs_[static_cast<std::size_t>(i)];
            if (in.next != t)
                continue;
            give(i, t, board);
            if (in.wave->shape == Wave::Shape::Square)
                traced.push_back(describe(i, t, false));
            in.next = in.wave->next_step(t);
        }
        find_next();
        stepped(t, traced);
    }
}

World::Outcome World::request(const std::string &line, std::int64_t us, Board &board) {
    using kq7util::number_in;
    std::vector<std::string> w = words_of(line);
    long n = 0;
    // The inputs the request sets, and their waves; nothing is set until all of it is known.
    std::vector<std::pair<int, std::optional<Wave>>> sets;
    std::string what = w.empty() ? "" : w[0];
    if (what == "pin") {
        std::optional<Wave> wave;
        if (w.size() != 3)
            return {"pin takes a pin and a level: pin N 0|1|z|square:PERIOD", ""};
        if (auto e = number_in(w[1], 0, 7, n))
            return {"pin: " + *e, ""};
        if (auto e = parse_pin_wave(w[2], wave))
            return {"pin " + w[1] + ": " + *e, ""};
        sets.emplace_back(static_cast<int>(n), wave);
    } else if (what == "pins") {
        if (w.size() != 2)
            return {"pins takes a byte: pins BYTE|z", ""};
        if (auto e = w[1] == "z" ? std::nullopt : number_in(w[1], 0, 255, n))
            return {"pins: " + *e + " (or z)", ""};
        for (int pin = 0; pin < pin_inputs; ++pin) {
            std::optional<Wave> wave;
            if (w[1] != "z") {
                wave.emplace();
                wave->low = (n >> pin) & 1;
            }
            sets.emplace_back(pin, wave);
        }
    } else if (what == "a2d") {
        if (w.size() != 3)
            return {"a2d takes a channel and a value: a2d CH VALUE|WAVE", ""};
        if (auto e = number_in(w[1], 0, 7, n))
            return {"a2d: " + *e, ""};
        Wave wave;
        if (auto e = parse_wave(w[2], 65535, true, wave))
            return {"a2d " + w[1] + ": " + *e, ""};
        sets.emplace_back(pin_inputs + static_cast<int>(n), wave);
    } else if (what == "counter") {
        if (w.size() != 2)
            return {"counter takes a value: counter WORD", ""};
        if (auto e = number_in(w[1], 0, 65535, n))
            return {"counter: " + *e, ""};
        Wave wave;
        wave.low = static_cast<int>(n);
        sets.emplace_back(counter_input, wave);
    } else if (what == "reset") {
        if (w.size() != 1)
            return {"reset takes nothing", ""};
        board.power_on(); // the board's own state; the world outside it stays as it is
        return {std::nullopt, "board reset", true};
    } else if (what.empty()) {
        return {"empty request", ""};
    } else {
        return {"unknown request '" + what + "' (pin, pins, a2d, counter or reset)", ""};
    }
    for (auto &[input, wave] : sets) {
        set(input, wave, us);
        give(input, us, board);
    }
    find_next();
    if (what == "pins") {
        char done[32];
        std::snprintf(done, sizeof done, "pins driven 0x%02lx", n);
        return {std::nullopt, w[1] == "z" ? "pins released" : done};
    }
    return {std::nullopt, describe(sets.front().first, us, true)};
}

} // namespace kq7sim
