// SPDX-License-Identifier: MIT
#include "child_command.h"

#include "messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace kq7sim {

std::vector<std::string> command_words(const std::vector<std::string> &command,
                                       const std::string &port) {
    std::vector<std::string> words = command;
    bool placed = false;
    for (std::string &w : words)
        if (w == "{}") {
            w = port;
            placed = true;
        }
    if (!placed)
        words.push_back(port);
    return words;
}

std::optional<std::string> ChildCommand::start(std::vector<std::string> command,
                                               const std::string &port, const sigset_t &mask) {
    std::vector<std::string> words = command_words(command, port);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        return std::string("cannot start a process: ") + std::strerror(errno);
    if (pid_ == 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Where the command's own programs look for a port not given (kq7ctl does).
        setenv("KQ7_PORT", port.c_str(), 1);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execvp(argv[0], argv.data());
        complain(words[0] + ": " + std::strerror(errno));
        _exit(127);
    }
    return std::nullopt;
}

void ChildCommand::pass_on(int sig) {
    kill(pid_, sig);
    kill(pid_, SIGCONT); // a stopped command would hold the signal for ever
}

std::optional<int> ChildCommand::ended() {
    int ws;
    if (pid_ <= 0 || waitpid(pid_, &ws, WNOHANG) != pid_)
        return std::nullopt;
    if (WIFEXITED(ws))
        return WEXITSTATUS(ws);
    return 128 + WTERMSIG(ws);
}

} // namespace kq7sim
