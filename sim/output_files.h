// SPDX-License-Identifier: MIT
// The files kq7sim writes as it serves: the trace of what the host sent, the waveform of the
// board's outputs (VCD), and the EEPROM image. Each fault is reported once, as it happens, and
// counts in the exit status at the end.
#pragma once

#include "controller.h"
#include "eeprom_file.h"
#include "options.h"
#include "sink.h"
#include "vcd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kq7sim {

class OutputFiles {
  public:
    explicit OutputFiles(const Options &options);

    // Opens every file the options name, the image read into board.eeprom and the waveform
    // started from board: 0, or the exit status when one cannot be used.
    int open(Board &board);
    // A line of the trace: what happened (at `since_start`), and the bytes it came in, if any.
    void trace(std::chrono::nanoseconds since_start, const std::string &text,
               const std::uint8_t *bytes, std::size_t size);
    // Records in the waveform what changed on the board since the last call.
    void record(const Board &board, std::chrono::nanoseconds since_start);
    // Saves the EEPROM's byte at address: false when it could not be saved.
    bool save_eeprom(std::size_t address, std::uint8_t value);
    // Ends the waveform and writes out what is queued: status, or 1 in place of a status 0 when
    // a file could not be written.
    int finish(int status, std::chrono::nanoseconds since_start);

  private:
    std::string trace_name() const;

    const Options &options_;
    std::unique_ptr<Sink> trace_;
    bool trace_failed_ = false;
    Vcd vcd_;
    std::unique_ptr<Sink> vcd_sink_;
    EepromFile eeprom_;
    bool eeprom_failed_ = false;
};

} // namespace kq7sim
