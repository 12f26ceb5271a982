// SPDX-License-Identifier: MIT
#include "vcd.h"

#include <algorithm>

namespace kq7sim {

namespace {

// VCD identifiers: short words of the printable characters '!' to '~'.
std::string id_of(int n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n > 0);
    return id;
}

} // namespace

Vcd::Vcd() {
    int next = 0;
    auto add = [&](std::string name, int bits) {
        signals_.push_back(Signal{std::move(name), bits, next});
        next += bits;
    };
    add("pins", 8);
    add("tris", 8);
    add("led", 1);
    add("pwm", 8); // the main output, channel -1
    for (int ch = 0; ch < 8; ++ch)
        add("pwm" + std::to_string(ch), 8);
    add("freq_pin", 3);
    add("freq", 15);
    add("driven", 8);
    for (int ch = 0; ch < 8; ++ch)
        add("a2d" + std::to_string(ch), 16);
    add("counter", 16);
}

std::vector<int> Vcd::values(const Board &b) const {
    std::vector<int> v = {b.pin_levels(), b.tris, b.led ? 1 : 0, b.pwm_main};
    for (int duty : b.pwm)
        v.push_back(duty);
    v.push_back(b.freq.pin < 0 ? 0 : b.freq.pin);
    v.push_back(b.freq.value);
    v.push_back(b.answers.driven);
    for (int value : b.answers.a2d)
        v.push_back(value);
    v.push_back(b.answers.counter);
    return v;
}

std::string Vcd::bits_of(std::size_t signal, int value, int old, bool all) const {
    const Signal &s = signals_[signal];
    std::string out;
    for (int bit = s.bits - 1; bit >= 0; --bit) {
        int now = (value >> bit) & 1;
        if (all || now != ((old >> bit) & 1))
            out += (now ? "1" : "0") + id_of(s.first + bit) + "\n";
    }
    return out;
}

std::string Vcd::start(const Board &board) {
    std::string out = "$version kq7sim $end\n$timescale 1us $end\n$scope module kq7 $end\n";
    for (const Signal &s : signals_)
        for (int bit = s.bits - 1; bit >= 0; --bit) {
            out += "$var wire 1 " + id_of(s.first + bit) + " " + s.name;
            if (s.bits > 1)
                out += " [" + std::to_string(bit) + "]";
            out += " $end\n";
        }
    out += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    last_ = values(board);
    for (std::size_t i = 0; i < signals_.size(); ++i)
        out += bits_of(i, last_[i], 0, true);
    out += "$end\n";
    last_time_ = 0;
    return out;
}

std::string Vcd::update(const Board &board, std::int64_t micros) {
    std::vector<int> now = values(board);
    std::string changes;
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (now[i] != last_[i])
            changes += bits_of(i, now[i], last_[i], false);
    last_ = std::move(now);
    if (changes.empty())
        return "";
    if (micros > last_time_) { // changes within one microsecond share its stamp
        last_time_ = micros;
        return "#" + std::to_string(micros) + "\n" + changes;
    }
    return changes;
}

std::string Vcd::end(std::int64_t micros) {
    last_time_ = std::max(last_time_, micros);
    return "#" + std::to_string(last_time_) + "\n";
}

} // namespace kq7sim
