#include "child_command.h"

#include "messages.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace kq7sim {

bool ChildCommand::start(std::vector<std::string> words, const std::string &port,
                         const sigset_t &mask, std::string &error) {
    words.push_back(port);
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execvp(argv[0], argv.data());
        complain(words[0] + ": " + std::strerror(errno));
        _exit(127);
    }
    return true;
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
