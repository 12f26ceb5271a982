// SPDX-License-Identifier: MIT
// The programs under test run as real processes, their output captured through pipes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Status {
    bool exited = false; // false: killed by a signal
    int code = -1;       // the exit status, or the signal's number
};

// How the child's standard descriptors differ from the default (input from /dev/null, output and
// error captured through pipes).
struct Descriptors {
    std::vector<int> closed; // of 0, 1 and 2: closed when the program starts
    int out = -1;            // when set: the child's standard output, not captured
    int in = -1;             // when set: the child's standard input
};

class Process {
  public:
    // argv[0] is a path. extra_env entries ("NAME=value") are added to the environment.
    // When the tests run under an emulator, the programs they start run under it too.
    explicit Process(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
                     Descriptors descriptors = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    void signal(int sig);
    // SIGSTOP, and back once the kernel reports the process stopped: true, or false when it ended
    // instead or did not stop in time. kill() returns before the stop is done: the signal goes to
    // one thread, and the others run on (take a request, answer it) until that one has been
    // scheduled, which on a loaded machine may take milliseconds.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<Status> wait_for(std::chrono::milliseconds timeout);
    // Sends a signal that should end the program, and waits for the end. For programs that take
    // the signal in a handler; see the definition for ThreadSanitizer builds.
    std::optional<Status> end_by(int sig, std::chrono::milliseconds timeout);
    // One line of standard output (without its newline), or nothing by the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    bool pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<Status> status_;
};

struct Result {
    Status status;
    std::string out;
    std::string err;
};

// Runs a program to its end; a program still running after the timeout is killed (a failure the
// caller sees as signal 9).
Result run(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(30),
           Descriptors descriptors = {});

// The words of text between separators, empty ones left out.
std::vector<std::string> split(const std::string &text, char separator);

// The command prefix that runs a program of this build (the emulator when cross-built).
std::vector<std::string> launcher();
