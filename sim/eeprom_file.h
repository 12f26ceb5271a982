// SPDX-License-Identifier: MIT
// The simulated EEPROM kept in a file, so that what a host stores outlives the simulator.
//
// The image is opened once, at the start, and each write of the board is saved in place as the
// one byte it changed: a one-byte write cannot be torn, so a kill at any moment leaves every
// byte old or new, and no temporary file is ever made that a kill could leave behind. Writing in
// place also keeps what a replacing rename would lose: the target of a symbolic link, the other
// names of a hard link, the file's mode and owner.
#pragma once

#include "controller.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kq7sim {

using Eeprom = decltype(Board::eeprom);

// path itself once every symbolic link along it is followed, even one whose target does not
// exist yet, as the file will be made there.
std::string resolve_links(const std::string &path);

class EepromFile {
  public:
    EepromFile() = default;
    ~EepromFile();
    EepromFile(const EepromFile &) = delete;
    EepromFile &operator=(const EepromFile &) = delete;

    enum class Opened { Ok, Refused, Failed }; // Refused: the file is not one to use (status 2)
    // Opens the image at path for reading and writing and fills eeprom from it; a missing image
    // is made at once, erased (0xFF), so that a path that cannot be saved is known now and not
    // at the host's first write. On failure, error says why.
    Opened open(const std::string &path, Eeprom &eeprom, std::string &error);
    // Saves the byte at address, or says what went wrong.
    std::optional<std::string> save(std::size_t address, std::uint8_t value);

  private:
    int fd_ = -1;
    std::string path_;
};

} // namespace kq7sim
