// SPDX-License-Identifier: MIT
#include "broker_settings.h"

#include "error_detail.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kq7_detail {

int broker_settings(const char *text, const kq7_options &options, bool board, BrokerSettings &s) {
    std::string problem = text ? parse_board_url(text, s.url) : "no URL";
    if (problem.empty() && board && s.url.name.empty())
        problem = "'" + std::string(text) + "' names no board: mqtt://HOST/NAME";
    if (problem.empty() && !board && !s.url.name.empty())
        problem = "'" + std::string(text) + "' names a board: the list takes mqtt://HOST";
    if (!problem.empty() || options.timeout_ms < 0) {
        set_error_detail(problem.empty() ? "a negative timeout" : problem);
        return EINVAL;
    }
    s.timeout_ms = options.timeout_ms;
    if (options.mqtt_cafile)
        s.cafile = options.mqtt_cafile;
    const char *file = options.mqtt_password_file;
    bool asked = file != nullptr;
    if (!file)
        file = std::getenv("KQ7_MQTT_PASSWORD_FILE");
    if (!file || !*file)
        return 0;
    if (s.url.user.empty()) {
        if (!asked)
            return 0; // the environment's, for URLs that name a user
        set_error_detail("a password file needs a user in the URL: mqtt://USER@HOST/NAME");
        return EINVAL;
    }
    std::ifstream in(file);
    if (!in) {
        int e = errno ? errno : EACCES;
        set_error_detail(std::string("the password file ") + file + ": " + std::strerror(e));
        return e;
    }
    std::getline(in, s.password);
    if (!s.password.empty() && s.password.back() == '\r')
        s.password.pop_back();
    if (s.password.empty()) {
        set_error_detail(std::string("the password file ") + file + ": the first line is empty");
        return EINVAL;
    }
    return 0;
}

} // namespace kq7_detail
