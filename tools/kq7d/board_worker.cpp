#include "board_worker.h"

#include "command_language.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "log.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kq7d {

namespace {

// How often a lost port is tried again.
constexpr auto reopen_interval = std::chrono::milliseconds(200);

// A failure that leaves the line as it was: the board did not answer in time, or the write was
// held back that long. Anything else (EIO from a hung-up line, ENODEV, ...) means the port is gone.
bool line_still_up(int error) { return error == ETIMEDOUT || error == EINVAL || error == EINTR; }

} // namespace

BoardWorker::BoardWorker(Settings settings) : settings_(std::move(settings)) {}

BoardWorker::~BoardWorker() { stop(); }

std::string BoardWorker::start() {
    kq7_options options = {settings_.timeout_ms, 0};
    board_ = kq7_open(settings_.port.c_str(), &options);
    if (!board_)
        return settings_.port + ": " + std::strerror(errno);
    up_ = true;
    thread_ = std::thread(&BoardWorker::run, this);
    return "";
}

void BoardWorker::submit(std::string request_line, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back({std::move(request_line), std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    done("error: kq7d is stopping");
}

void BoardWorker::on_state(std::function<void(bool board_up)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
}

bool BoardWorker::board_up() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return up_;
}

void BoardWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    if (board_) {
        kq7_close(board_); // puts the port's settings back
        board_ = nullptr;
    }
}

void BoardWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!up_ && settings_.reopen) {
            wake_.wait_for(lock, reopen_interval, [this] { return stopping_ || !queue_.empty(); });
            lock.unlock();
            try_reopen();
            lock.lock();
        } else {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        }
        if (stopping_)
            break;
        if (queue_.empty())
            continue;
        Request request = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::string reply = answer(request.line);
        if (settings_.verbose)
            log("request '" + request.line + "': " + reply);
        request.done(reply);
        lock.lock();
    }
    // The request under way has been answered; what is still queued will not run.
    std::deque<Request> left;
    left.swap(queue_);
    lock.unlock();
    for (Request &r : left)
        r.done("error: kq7d is stopping");
}

std::string BoardWorker::answer(const std::string &line) {
    std::vector<Step> steps;
    if (auto error = parse_line(line, steps))
        return "error: " + *error; // nothing is sent for a bad line
    if (!board_)
        return "error: " + settings_.port + ": the board is not connected (" + down_reason_ + ")";
    std::string replies;
    for (const Step &step : steps) {
        errno = 0;
        int result = kq7_call(board_, step.op, step.args.data());
        if (result < 0) {
            int e = errno;
            std::string message = "error: " + failure(*step.op, e);
            if (!line_still_up(e))
                lose(e);
            return message;
        }
        if (step.op->reply != KQ7_REPLY_NONE)
            replies += (replies.empty() ? "" : " ") + std::to_string(result);
    }
    return replies.empty() ? "ok" : replies;
}

// What went wrong with a step, in kq7ctl's words.
std::string BoardWorker::failure(const kq7_operation &op, int error) const {
    const std::string &port = settings_.port;
    std::string within = " within " + std::to_string(settings_.timeout_ms) + " ms";
    if (error == ETIMEDOUT)
        return op.reply == KQ7_REPLY_NONE ? port + ": the line did not take " + op.name + within
                                          : "no reply from the controller on " + port + within;
    if (op.reply == KQ7_REPLY_NONE)
        return port + ": " + op.name + ": write failed: " + std::strerror(error);
    return port + ": " + op.name + ": " + std::strerror(error);
}

void BoardWorker::lose(int error) {
    kq7_close(board_);
    board_ = nullptr;
    down_reason_ = std::strerror(error);
    log(settings_.port + ": lost the board: " + down_reason_ +
        (settings_.reopen ? "; reopening it when it is back" : ""));
    announce(false);
}

void BoardWorker::try_reopen() {
    kq7_options options = {settings_.timeout_ms, 0};
    board_ = kq7_open(settings_.port.c_str(), &options);
    if (!board_) {
        down_reason_ = std::strerror(errno); // tried quietly: the loss was logged once
        return;
    }
    log(settings_.port + ": the board is back; serving it again");
    announce(true);
}

void BoardWorker::announce(bool up) {
    std::vector<std::function<void(bool)>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up_ = up;
        listeners = listeners_;
    }
    for (auto &listener : listeners)
        listener(up);
}

} // namespace kq7d
