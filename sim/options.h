// SPDX-License-Identifier: MIT
// kq7sim's command line.
#pragma once

#include "controller.h"
#include "wave.h"

#include <array>
#include <optional>

#include <string>
#include <vector>

namespace kq7sim {

struct Options {
    std::string trace_path;  // empty: no trace; "-": standard error
    bool timestamps = false; // begin each trace line with the seconds since the start
    std::string eeprom_path; // empty: the EEPROM lives in memory only
    std::string link_path;   // empty: none; else a symbolic link to the port made there
    Answers answers;
    std::array<Wave, 8> a2d{};               // each A/D channel's value over time
    std::array<std::optional<Wave>, 8> pins; // what drives each pin from outside; nothing: none
    std::string control_path;                // empty: no control channel; else its socket
    std::string send_path;    // not empty: send standard input's requests to this control socket
    bool silent = false;      // decode, never reply
    int reply_delay_ms = 0;   // hold each reply this long
    bool short_reply = false; // send only the high byte of each word reply
    int word_gap_ms = 0;      // hold the second byte of each word reply this long after the first
    std::string vcd_path;     // empty: no waveform
    bool line_rate = false;   // pace bytes as a 57600 baud 8N1 line does
    bool help = false;
    bool version = false;
    std::vector<std::string> command; // run this on the port (ChildCommand::start)
};

// Fills options, or says what is wrong with the line.
std::optional<std::string> parse_options(int argc, char **argv, Options &options);

extern const char usage[];

// Sets one option of the board itself, named as on the command line without its "--" (check,
// a2d, pin, count, counter, pulsein, rctime, eeprom, reply-delay, silent, short-reply, trace),
// value being nothing for a flag: for a board run inside another program, which has no port, files
// or channels of kq7sim's own. Says what is wrong, or nothing.
std::optional<std::string> set_board_option(const std::string &name, const std::string *value,
                                            Options &options);
extern const char board_option_names[]; // "check, a2d, ... or trace", for messages

} // namespace kq7sim
