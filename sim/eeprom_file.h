// The simulated EEPROM kept in a file, so that what a host stores outlives the simulator.
#pragma once

#include "controller.h"

#include <string>

namespace kq7sim {

using Eeprom = decltype(Board::eeprom);

// Fills eeprom from path. A missing file leaves it as it is (erased); a file of another size is
// refused. Returns "" or what went wrong.
std::string load_eeprom(const std::string &path, Eeprom &eeprom);

// Replaces path with the whole EEPROM in one step (a temporary file beside it, then a rename):
// a kill at any moment leaves either the old contents or the new, never a torn file.
std::string save_eeprom(const std::string &path, const Eeprom &eeprom);

} // namespace kq7sim
