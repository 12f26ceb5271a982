// SPDX-License-Identifier: MIT
#include "ctl_port.h"

#include "kq7_operations.h"
#include "nearest_command.h"

#include <sys/stat.h>

namespace kq7ctl {

namespace {

// Whether word begins a list of commands: a command, a script, or a watch.
bool is_command_word(const std::string &word) {
    return word == "-f" || word == "sleep" || word == "watch" ||
           kq7_find_operation(word.c_str()) != nullptr;
}

bool looks_like_port(const std::string &word) {
    struct stat st;
    return word.find_first_of("/:") != std::string::npos || lstat(word.c_str(), &st) == 0;
}

bool begins_commands(const std::vector<std::string> &operands, bool env_set) {
    const std::string &first = operands.front();
    if (is_command_word(first))
        return true;
    if (looks_like_port(first))
        return false;
    if (kq7wire::nearest_command(first, {"watch"}))
        return true;
    // With a port at hand, a word that no command follows is a command not known, rather than a
    // port followed by no command at all.
    return env_set && (operands.size() == 1 || !is_command_word(operands[1]));
}

} // namespace

Target split_port(const std::vector<std::string> &operands, const char *env_port) {
    bool env_set = env_port && *env_port;
    Target target;
    if (!operands.empty() && !begins_commands(operands, env_set)) {
        target.port = operands.front();
        target.words.assign(operands.begin() + 1, operands.end());
        return target;
    }
    target.words = operands;
    if (!env_set)
        return target;
    target.port = env_port;
    // A launcher that also appends its port, as kq7sim does, has said the same port again.
    if (target.words.size() > 1 && target.words.back() == target.port)
        target.words.pop_back();
    return target;
}

} // namespace kq7ctl
