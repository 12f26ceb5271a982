// SPDX-License-Identifier: MIT
#include "process.h"
#include "test_paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::vector<std::string> launcher() {
    return split(KQ7_TEST_EMULATOR, '|'); // the emulator's words, as CMake's list had them
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> extra_env,
                 Descriptors descriptors) {
    std::vector<std::string> full = launcher();
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (auto &a : full)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e)
        env_strings.push_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> env;
    for (auto &e : env_strings)
        env.push_back(e.data());
    env.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(descriptors.out >= 0 ? descriptors.out : out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(descriptors.in >= 0 ? descriptors.in : devnull, 0);
        if (devnull > 2)
            close(devnull);
        for (int fd : descriptors.closed)
            close(fd);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Process::~Process() {
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Process::signal(int sig) {
    if (!status_)
        kill(pid_, sig);
}

namespace {

Status status_of(int wait_status) {
    Status s;
    s.exited = WIFEXITED(wait_status);
    s.code = s.exited ? WEXITSTATUS(wait_status) : WTERMSIG(wait_status);
    return s;
}

} // namespace

bool Process::stop(std::chrono::milliseconds timeout) {
    if (status_)
        return false;
    kill(pid_, SIGSTOP);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int ws;
        pid_t r = waitpid(pid_, &ws, WUNTRACED | WNOHANG);
        if (r == pid_ && WIFSTOPPED(ws))
            return true;
        if (r == pid_) { // it ended before it stopped
            status_ = status_of(ws);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pump(1);
    }
}

// Moves what the child has written into the buffers; false once both pipes are at their end.
bool Process::pump(int timeout_ms) {
    int *fds[2] = {&out_fd_, &err_fd_};
    std::string *bufs[2] = {&out_, &err_};
    struct pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    if (poll(p, 2, timeout_ms) <= 0)
        return true;
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        ssize_t n = read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            bufs[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

std::optional<Status> Process::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int ws;
        pid_t r = waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) {
            status_ = status_of(ws);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pump(10);
    }
    // Collect the rest: the pipes close when the child and anything it left behind are gone.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pump(20) && std::chrono::steady_clock::now() < until) {
    }
    return status_;
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ7_TEST_UNDER_TSAN 1
#endif
#endif
namespace {
#if defined(__SANITIZE_THREAD__) || defined(KQ7_TEST_UNDER_TSAN)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
} // namespace

// ThreadSanitizer's runtime defers a signal that arrives outside a blocking call to its next
// interceptor, and under load it loses some: a plain program that only writes and sleeps, its
// handler setting a flag, missed 25 SIGTERMs of 480 with the machine's cores busy. Under it the
// signal is sent again while the program runs on; everywhere else once, so that a program that
// misses its signal fails.
std::optional<Status> Process::end_by(int sig, std::chrono::milliseconds timeout) {
    const std::chrono::milliseconds again =
        under_thread_sanitizer ? std::chrono::seconds(2) : timeout;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        signal(sig);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return wait_for(std::chrono::milliseconds(0));
        if (auto status = wait_for(std::min<std::chrono::milliseconds>(left, again)))
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
    }
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return line;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pump(20);
    }
}

Result run(std::vector<std::string> argv, std::vector<std::string> extra_env,
           std::chrono::milliseconds timeout, Descriptors descriptors) {
    Process p(std::move(argv), std::move(extra_env), std::move(descriptors));
    Result r;
    auto s = p.wait_for(timeout);
    if (!s) {
        p.signal(SIGKILL);
        s = p.wait_for(std::chrono::seconds(5));
    }
    r.status = s.value_or(Status{});
    r.out = p.out();
    r.err = p.err();
    return r;
}
