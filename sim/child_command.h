// SPDX-License-Identifier: MIT
// The command kq7sim runs on its port: started with the port's path where its words place it and
// in KQ7_PORT, told of the signals that would end the simulator, and waited for, its status passed
// on.
#pragma once

#include <optional>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kq7sim {

class ChildCommand {
  public:
    // Starts command_words(words, port), with KQ7_PORT=port in its environment and the signal mask
    // `mask` (the simulator's own blocks the signals it takes through a signalfd); or says why it
    // cannot be started.
    std::optional<std::string> start(std::vector<std::string> command, const std::string &port,
                                     const sigset_t &mask);
    bool started() const { return pid_ > 0; }
    // Passes sig on: the command decides how to end, and the simulator ends when it has.
    void pass_on(int sig);
    // Its status once it has ended, as a shell reports it (128 plus the signal's number when a
    // signal ended it); nothing while it runs.
    std::optional<int> ended();

  private:
    pid_t pid_ = -1;
};

// The words to run for command: the port's path in place of each word that is {} (as find
// -exec and xargs -I place a name), or appended as the last when none is.
std::vector<std::string> command_words(const std::vector<std::string> &command,
                                       const std::string &port);

} // namespace kq7sim
