// SPDX-License-Identifier: MIT
#include "board_worker.h"

#include "daemon_protocol.h"
#include "kq7.h"
#include "kq7_operations.h"
#include "log.h"
#include "port_messages.h"

#include "board.h" // kq7_detail::limit_waits

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kq7d {

namespace {

using Clock = std::chrono::steady_clock;

// How often a lost port is tried again.
constexpr int reopen_interval_ms = 200;
// How often, at least, the port's name is looked at before a request, however quiet its
// folders: for a change inotify cannot see (a folder on a file system that tells none).
constexpr auto name_check_interval = std::chrono::seconds(1);

// What is kept of a caller's time for its answer's way back: a tenth of what is left, at most
// 50 ms (an answer takes microseconds to a socket's client, milliseconds through a broker).
Clock::duration way_back(Clock::duration left) {
    return std::min<Clock::duration>(left / 10, std::chrono::milliseconds(50));
}

// Milliseconds from now until then, rounded up, at least 1.
int ms_until(Clock::time_point then) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then - Clock::now()).count();
    return ns <= 1000000 ? 1 : static_cast<int>((ns + 999999) / 1000000);
}

// The board's waits bounded by a request's caller's deadline while it runs, and no longer.
class WaitLimit {
  public:
    WaitLimit(kq7_board *board, std::optional<Clock::time_point> until)
        : board_(until ? board : nullptr) {
        if (board_)
            kq7_detail::limit_waits(board_, until);
    }
    ~WaitLimit() {
        if (board_)
            kq7_detail::limit_waits(board_, std::nullopt);
    }
    WaitLimit(const WaitLimit &) = delete;
    WaitLimit &operator=(const WaitLimit &) = delete;

  private:
    kq7_board *board_;
};

// A failure that leaves the line as it was: the board did not answer in time, answered only half
// a word (EPROTO), or the write was held back that long. Anything else (EIO from a hung-up line,
// ENODEV, ...) means the port is gone.
bool line_still_up(int error) {
    return error == ETIMEDOUT || error == EPROTO || error == EINVAL || error == EINTR;
}

std::string stopping_answer() { return kq7wire::error_answer(ESHUTDOWN, "kq7d is stopping"); }

// Identifies a device passed over once in the log: another one, or the name's link made anew.
std::string passed_over_key(const PortIdentity &found) {
    return describe(found) + " " + std::to_string(found.link.ino) + " " +
           std::to_string(found.link.changed.tv_sec) + "." +
           std::to_string(found.link.changed.tv_nsec) + " " + found.link.target;
}

} // namespace

BoardWorker::BoardWorker(Settings settings)
    : settings_(std::move(settings)), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      directions_(std::chrono::milliseconds(settings_.check_tris_ms)),
      gettris_(kq7_find_operation("gettris")) {}

BoardWorker::~BoardWorker() {
    stop();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void BoardWorker::attach(Source &source) { sources_.push_back(&source); }

std::optional<std::string> BoardWorker::start() {
    PortIdentity found;
    std::string error;
    if (HeldPort::open(settings_.port, settings_.timeout_ms, nullptr, port_, found, error) !=
        HeldPort::Outcome::opened)
        return settings_.port + ": " + error;
    held_ = port_->identity();
    watch_name();
    // Before any request: what the board can tell, so that the first requests' answers and
    // the model's first changes come after it.
    if (settings_.reset)
        call(*kq7_find_operation("resetall"), nullptr);
    learn_state();
    if (!port_)
        return settings_.port + ": lost while its state was read (" + down_reason_ + ")";
    up_ = true;
    thread_ = std::thread(&BoardWorker::run, this);
    return std::nullopt;
}

void BoardWorker::submit(kq7wire::Request request, Done done) {
    enqueue({std::move(request), std::move(done), nullptr});
}

void BoardWorker::submit_action(std::function<std::string()> action, Done done) {
    enqueue({{}, std::move(done), std::move(action)});
}

void BoardWorker::enqueue(Job request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(request));
            if (std::this_thread::get_id() != worker_id_) {
                std::uint64_t one = 1;
                ssize_t ignored = write(wake_fd_, &one, sizeof one);
                (void)ignored;
            }
            return;
        }
    }
    request.done(stopping_answer());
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
    }
    std::uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
    if (thread_.joinable())
        thread_.join();
    port_.reset(); // puts the port's settings back
}

void BoardWorker::run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_id_ = std::this_thread::get_id();
    }
    bool looked = false; // at the sources since the last request ran
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_)
            break;
        bool queued = !queue_.empty();
        lock.unlock();
        // Between two requests the sources are looked at without waiting, so that every
        // client's lines join the queue in the order they came; once is enough.
        if (!queued || !looked)
            wait_for_work(queued);
        looked = true;
        lock.lock();
        if (stopping_)
            continue;
        if (queue_.empty()) {
            lock.unlock();
            check_directions(); // when due, between requests
            continue;
        }
        Job request = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        ++runs_;
        if (request.action) {
            request.done(request.action());
            continue;
        }
        if (name_suspect_ || Clock::now() - name_checked_ >= name_check_interval)
            check_port();
        std::string reply = answer(request.request);
        if (kq7wire::is_error_answer(reply))
            name_suspect_ = true; // the name is looked at before the next request
        looked = false;
        if (settings_.verbose)
            log("request '" + kq7wire::line_of(request.request.steps) + "': " + reply);
        request.done(reply);
        check_directions(); // and what a contradiction leaves to read
    }
    // The request under way has been answered; what is still queued will not run.
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    for (Job &r : left)
        r.done(stopping_answer());
}

void BoardWorker::wait_for_work(bool work_queued) {
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {name_watch_.fd(), POLLIN, 0}};
    std::vector<std::size_t> first;
    for (Source *source : sources_) {
        first.push_back(fds.size());
        source->add_descriptors(fds);
    }
    int timeout = work_queued ? 0 : !port_ && settings_.reopen ? reopen_interval_ms : -1;
    if (port_ && !work_queued) {
        int check = directions_.wait_ms(DirectionsCheck::Clock::now());
        if (check >= 0 && (timeout < 0 || check < timeout))
            timeout = check;
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
        log(std::string("poll: ") + std::strerror(errno));
        return;
    }
    if (fds[0].revents) {
        std::uint64_t count;
        ssize_t ignored = read(wake_fd_, &count, sizeof count);
        (void)ignored;
    }
    if (fds[1].revents && name_watch_.take())
        name_suspect_ = true;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        std::size_t end = i + 1 < sources_.size() ? first[i + 1] : fds.size();
        sources_[i]->handle(fds.data() + first[i], end - first[i]);
    }
    if (n == 0 && !work_queued && !port_ && settings_.reopen)
        try_reopen();
}

std::string BoardWorker::answer(const kq7wire::Request &request) {
    const std::vector<kq7wire::Step> &steps = request.steps;
    // A pause holds the board for every client: a line may pause as long as a query may wait.
    long pauses = 0;
    for (const kq7wire::Step &step : steps)
        pauses += step.op ? 0 : step.sleep_ms;
    if (pauses > settings_.timeout_ms)
        return kq7wire::error_answer(EINVAL, "sleep: at most " +
                                                 std::to_string(settings_.timeout_ms) +
                                                 " ms in a request to kq7d (its --timeout)");
    // The caller's deadline, less the answer's way back, bounds every wait of the request; a
    // request whose caller has given up (or would before its answer could reach it) is not
    // sent at all: run late, it would only hold up the requests behind it.
    std::optional<Clock::time_point> cut_off;
    if (request.deadline) {
        auto now = Clock::now();
        auto left = *request.deadline - now;
        cut_off = *request.deadline - way_back(left);
        if (*cut_off <= now)
            return kq7wire::error_answer(ETIMEDOUT, "not sent to the board: its caller had "
                                                    "given up waiting before its turn came");
        if (now + std::chrono::milliseconds(pauses) >= *cut_off)
            return kq7wire::error_answer(
                ETIMEDOUT, "not sent to the board: its pauses (" + std::to_string(pauses) +
                               " ms) outlast the " + std::to_string(ms_until(*cut_off)) +
                               " ms its caller still waits");
    }
    if (!port_ && !steps.empty())
        return kq7wire::error_answer(ENODEV, settings_.port + ": the board is not connected (" +
                                                 down_reason_ + ")");
    WaitLimit limit(port_ ? port_->board() : nullptr, cut_off);
    // How long a wait of the step about to run may last.
    auto within = [&] {
        return cut_off ? std::min(settings_.timeout_ms, ms_until(*cut_off)) : settings_.timeout_ms;
    };
    std::vector<int> replies;
    // The last output command whose bytes no reply has shown to have reached the board.
    const kq7wire::Step *unconfirmed = nullptr;
    for (const kq7wire::Step &step : steps) {
        if (!step.op) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.sleep_ms));
            continue;
        }
        if (cut_off && Clock::now() >= *cut_off)
            return kq7wire::error_answer(ETIMEDOUT, std::string("stopped before ") + step.op->name +
                                                        ": its caller stops waiting now");
        int bound = within();
        int result = call(*step.op, step.args.data());
        if (result < 0)
            return failed(*step.op, errno, bound);
        if (step.op->reply != KQ7_REPLY_NONE) {
            held_back_told_ = false; // a reply came: the line works, and a hold later is news
            replies.push_back(result);
            unconfirmed = nullptr; // a reply follows every byte sent before it
        } else {
            unconfirmed = &step;
        }
    }
    // "ok" for a write means its bytes have left the host: a board process killed, or a port
    // closed, right after the answer loses nothing that was acknowledged.
    int drain_bound = within();
    if (unconfirmed && port_->drain(drain_bound) != 0) {
        int error = errno;
        model_.failed(*unconfirmed->op, unconfirmed->args.data());
        return failed(*unconfirmed->op, error, drain_bound);
    }
    return replies.empty() ? kq7wire::ok_answer() : kq7wire::replies_answer(replies);
}

// Every operation run on the board goes through here, so that the model sees each as it runs.
int BoardWorker::call(const kq7_operation &op, const int *operands) {
    errno = 0;
    int result = kq7_call(port_->board(), &op, operands);
    if (result < 0) {
        int error = errno;
        model_.failed(op, operands);
        errno = error;
    } else {
        model_.apply(op, operands, result);
        if (&op == gettris_)
            directions_.read(DirectionsCheck::Clock::now());
        if (auto found = model_.take_contradiction()) {
            log(settings_.port + ": the board's state is not what kq7d set (" + *found +
                "): it was reset or changed behind kq7d's back; what a reset changes is not "
                "known until it is read or set again");
            relearn_ = true;
        }
    }
    return result;
}

// Between requests: the periodic read of the directions when it is due, and the reads that
// follow a contradiction; never right after a repeat, which would repeat the read.
void BoardWorker::check_directions() {
    if (!port_ || model_.repeat_pending())
        return;
    if (relearn_) {
        relearn_ = false;
        learn_state();
        return;
    }
    if (!directions_.due(DirectionsCheck::Clock::now()))
        return;
    directions_.read(DirectionsCheck::Clock::now());
    if (call(*gettris_, nullptr) < 0) {
        int error = errno;
        failed(*gettris_, error); // the port let go when the line is gone
        // A board that does not answer (switched off) is asked again only once the reply owed
        // is no longer awaited (kq7(3)): the requests between are not held up by the read.
        if (error == ETIMEDOUT)
            directions_.read(DirectionsCheck::Clock::now() +
                             std::chrono::milliseconds(2 * settings_.timeout_ms));
    }
    if (relearn_ && port_)
        check_directions();
}

// What the board can be asked for: its pins' directions, and so the levels its outputs drive.
// The rest stays as it is known (after --reset) or not known.
void BoardWorker::learn_state() {
    for (const char *name : {"gettris", "getpins"}) {
        const kq7_operation &op = *kq7_find_operation(name);
        if (port_ && call(op, nullptr) < 0) {
            int error = errno;
            log(settings_.port + ": " + failure(op, error));
            failed(op, error); // the port let go when the line is gone
        }
    }
}

// A step that failed: its answer, which names the step's errno as the library set it, and the
// port let go when the line is gone.
std::string BoardWorker::failed(const kq7_operation &op, int error, int within_ms) {
    std::string message = kq7wire::error_answer(error, failure(op, error, within_ms));
    if (error == ETIMEDOUT)
        note_held_back();
    if (!line_still_up(error))
        lose(std::strerror(error));
    return message;
}

// What went wrong with a step, in kq7ctl's words.
std::string BoardWorker::failure(const kq7_operation &op, int error, int within_ms) const {
    const std::string &port = settings_.port;
    std::string within =
        " within " + std::to_string(within_ms > 0 ? within_ms : settings_.timeout_ms) + " ms";
    if (error == ETIMEDOUT)
        // The bytes wait in the port's buffer, held back (flow control): they may go yet.
        return op.reply == KQ7_REPLY_NONE ? port + ": the line did not take " + op.name + within +
                                                ": whether the board gets it is unknown"
                                          : "no reply from the controller on " + port + within;
    if (error == EPROTO)
        return "incomplete reply from the controller on " + port + ": " + op.name +
               " got one byte of its two" + within;
    if (op.reply == KQ7_REPLY_NONE)
        return port + ": " + op.name + ": write failed: " + std::strerror(error);
    return port + ": " + op.name + ": " + std::strerror(error);
}

// Logs, once while it lasts, that the board's output is held back by flow control: the likely
// reason that requests time out, which the clients' errors alone do not tell.
void BoardWorker::note_held_back() {
    if (held_back_told_ || !port_ || kq7_held_back(port_->board()) != 1)
        return;
    log(settings_.port + ": " + kq7util::held_back_text);
    held_back_told_ = true;
}

// Before each request: the port's name must still lead to the device held, or the board is
// lost (its terminal gone, its adapter unplugged); a lost board is looked for again.
void BoardWorker::check_port() {
    bool rewatch = name_suspect_; // the folders it went through may be others now
    name_suspect_ = name_watch_.fd() < 0;
    name_checked_ = Clock::now();
    if (rewatch && port_)
        watch_name();
    if (auto why = port_ ? port_->why_not_named() : std::nullopt)
        lose(*why);
    if (!port_ && settings_.reopen)
        try_reopen();
}

// Without inotify, the name is looked at before every request, as it is while suspect.
void BoardWorker::watch_name() {
    if (!name_watch_.watch(settings_.port))
        name_suspect_ = true;
}

void BoardWorker::lose(const std::string &reason) {
    port_.reset();
    model_.forget_all(); // a board back may have been reset or changed by another program
    down_reason_ = reason;
    passed_over_.clear();
    log(settings_.port + ": lost the board: " + down_reason_ +
        (settings_.reopen ? "; reopening it when it is back" : ""));
    announce(false);
}

void BoardWorker::try_reopen() {
    PortIdentity found;
    std::string error;
    switch (HeldPort::open(settings_.port, settings_.timeout_ms, &held_, port_, found, error)) {
    case HeldPort::Outcome::failed:
        down_reason_ = error; // tried quietly: the loss was logged once
        return;
    case HeldPort::Outcome::other_device: {
        down_reason_ = "it leads to another device now";
        std::string key = passed_over_key(found);
        if (key != passed_over_)
            log(settings_.port + ": " + why_not_the_board(held_, found) + "; not opening it");
        passed_over_ = key;
        return;
    }
    case HeldPort::Outcome::opened:
        break;
    }
    held_ = port_->identity();
    watch_name();
    log(settings_.port + ": the board is back; serving it again");
    learn_state();
    if (port_) // not lost again while asked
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
