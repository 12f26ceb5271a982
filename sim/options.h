// kq7sim's command line.
#pragma once

#include "controller.h"

#include <string>
#include <vector>

namespace kq7sim {

struct Options {
    std::string trace_path;  // empty: no trace; "-": standard error
    bool timestamps = false; // begin each trace line with the seconds since the start
    std::string eeprom_path; // empty: the EEPROM lives in memory only
    std::string link_path;   // empty: none; else a symbolic link to the port made there
    Answers answers;
    bool silent = false;      // decode, never reply
    int reply_delay_ms = 0;   // hold each reply this long
    bool short_reply = false; // send only the high byte of each word reply
    std::string vcd_path;     // empty: no waveform
    bool line_rate = false;   // pace bytes as a 57600 baud 8N1 line does
    bool help = false;
    std::vector<std::string> command; // run this with the port's path (command_words)
};

// The words to run for command: the port's path in place of each word that is {} (as find
// -exec and xargs -I place a name), or appended as the last when none is.
std::vector<std::string> command_words(const std::vector<std::string> &command,
                                       const std::string &port);

// Fills options, or returns a message saying what is wrong with the line.
std::string parse_options(int argc, char **argv, Options &options);

extern const char usage[];

} // namespace kq7sim
