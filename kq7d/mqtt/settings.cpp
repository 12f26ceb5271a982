// SPDX-License-Identifier: MIT
#include "settings.h"

#include "io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq7d::mqtt {

namespace {

// MQTT's wildcards and level separator cannot be part of one level of a topic.
bool topic_safe(char c) {
    return c != '/' && c != '+' && c != '#' && static_cast<unsigned char>(c) > 0x20 &&
           static_cast<unsigned char>(c) < 0x7F;
}

// What Home Assistant's ids are made of.
bool id_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The longest password MQTT carries.
constexpr std::size_t password_limit = 65535;

} // namespace

std::string default_name(const std::string &port) {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        std::strcpy(host, "kq7");
    std::string name = std::string(host) + "-" + port.substr(port.find_last_of('/') + 1);
    for (char &c : name)
        if (!topic_safe(c))
            c = '_';
    return name;
}

std::optional<std::string> check_name(const std::string &name) {
    if (name.empty() || name.size() > 64)
        return "--mqtt-name: a name of 1 to 64 characters is needed";
    for (char c : name)
        if (!topic_safe(c))
            return "--mqtt-name: '" + name +
                   "' may hold no '/', '+', '#', blank or non-ASCII character";
    return std::nullopt;
}

std::optional<std::string> check_discovery_name(const std::string &name) {
    for (char c : name)
        if (!id_safe(c))
            return "--ha-discovery: the name '" + name +
                   "' may hold only letters, digits, '_' and '-', as Home Assistant's ids do "
                   "(give one with --mqtt-name)";
    return std::nullopt;
}

std::optional<std::string> parse_pin_use(const std::string &text, Settings &settings) {
    std::size_t equals = text.find('=');
    std::string pin = text.substr(0, equals);
    if (equals == std::string::npos || pin.size() != 1 || pin[0] < '0' || pin[0] > '7')
        return "'" + text + "' is not N=output or N=input with a pin N of 0..7";
    std::string use = text.substr(equals + 1);
    PinUse &slot = settings.pins[static_cast<std::size_t>(pin[0] - '0')];
    if (slot != PinUse::from_board)
        return "pin " + pin + " is given twice";
    if (use == "output")
        slot = PinUse::output;
    else if (use == "input")
        slot = PinUse::input;
    else
        return "'" + use + "' is neither output nor input";
    return std::nullopt;
}

std::optional<std::string> read_password_file(const std::string &path, std::string &password) {
    const std::string where = "--mqtt-password-file: " + path + ": ";
    // Without blocking: a FIFO is refused below, not waited on for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return where + std::strerror(errno);
    struct stat st = {};
    std::optional<std::string> error;
    std::string text(password_limit + 2, '\0'); // room for the longest line and its CR LF
    ssize_t got = -1;
    if (fstat(fd, &st) != 0)
        error = where + std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        error = where + "is a directory";
    else if (!S_ISREG(st.st_mode))
        error = where + "is not a regular file";
    else if (st.st_mode & S_IROTH) {
        // As ssh does with a private key: a password every user may read is no secret.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = where + "is readable by every user (mode " + mode + "); chmod o-r it";
    } else if ((got = kq7util::read_all(fd, text.data(), text.size())) < 0)
        error = where + std::strerror(errno);
    close(fd);
    if (error)
        return error;
    text.resize(static_cast<std::size_t>(got));
    std::size_t end = text.find('\n');
    if (end == std::string::npos && text.size() == password_limit + 2)
        return where + "the first line is longer than MQTT's " + std::to_string(password_limit) +
               " bytes";
    password = text.substr(0, end);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return where + "the first line is empty";
    if (password.size() > password_limit)
        return where + "the first line is longer than MQTT's " + std::to_string(password_limit) +
               " bytes";
    return std::nullopt;
}

} // namespace kq7d::mqtt
