// The command kq7sim runs on its port: started with the port's path as its last argument, told
// of the signals that would end the simulator, and waited for, its status passed on.
#pragma once

#include <optional>
#include <signal.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kq7sim {

class ChildCommand {
  public:
    // Starts words with port appended, with the signal mask `mask` (the simulator's own blocks
    // the signals it takes through a signalfd). False with error set when it cannot be started.
    bool start(std::vector<std::string> words, const std::string &port, const sigset_t &mask,
               std::string &error);
    bool started() const { return pid_ > 0; }
    // Passes sig on: the command decides how to end, and the simulator ends when it has.
    void pass_on(int sig);
    // Its status once it has ended, as a shell reports it (128 plus the signal's number when a
    // signal ended it); nothing while it runs.
    std::optional<int> ended();

  private:
    pid_t pid_ = -1;
};

} // namespace kq7sim
