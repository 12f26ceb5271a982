// SPDX-License-Identifier: MIT
// What kq7d's --mqtt options ask of the bridge.
#pragma once

#include "a2d_scale.h"
#include "reading.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kq7d::mqtt {

// A pin as the bridge announces it: as its tris bit is when kq7d starts, or as --pin N=output
// or --pin N=input gives it.
enum class PinUse { from_board, output, input };

struct Settings {
    std::string url; // --mqtt; "" for no bridge
    std::string name;
    std::string user;
    std::string password_file;
    std::string cafile;
    std::vector<kq7wire::Reading> polls;
    bool poll_always = false;
    bool ha_discovery = false;
    std::array<PinUse, 8> pins{};     // by pin number
    bool ha_object_id = false;        // --ha-object-id: object_id too, for Home Assistant < 2025.10
    std::vector<A2dScale> a2d_scales; // --a2d-scale, one a channel
};

// Reads --pin N=output or N=input into settings, or says what is wrong with it.
std::optional<std::string> parse_pin_use(const std::string &text, Settings &settings);

// The default name of a board: this host's name and the port's file name, as in pi-ttyAMA0.
std::string default_name(const std::string &port);

// What is wrong with name as the NAME of kq7/NAME/, or nothing.
std::optional<std::string> check_name(const std::string &name);

// What is wrong with name (one check_name takes) for --ha-discovery, or nothing. Home
// Assistant's ids are made of the name as it is, so that no two names make the same ids: a name
// holding anything but letters, digits, '_' and '-' is refused, not changed into another's.
std::optional<std::string> check_discovery_name(const std::string &name);

// The password: the first line of a regular file that not every user may read. The error says
// why it cannot be used, never what the file holds.
std::optional<std::string> read_password_file(const std::string &path, std::string &password);

} // namespace kq7d::mqtt
