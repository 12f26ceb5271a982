#include "settings.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits.h>
#include <unistd.h>

namespace kq7d::mqtt {

namespace {

// MQTT's wildcards and level separator cannot be part of one level of a topic.
bool topic_safe(char c) {
    return c != '/' && c != '+' && c != '#' && static_cast<unsigned char>(c) > 0x20 &&
           static_cast<unsigned char>(c) < 0x7F;
}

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

std::optional<std::string> read_password_file(const std::string &path, std::string &password) {
    std::ifstream file(path);
    if (!file)
        return "--mqtt-password-file: " + path + ": " + std::strerror(errno);
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        return "--mqtt-password-file: " + path + ": the first line is empty";
    return std::nullopt;
}

} // namespace kq7d::mqtt
