#include "sink.h"

#include "io.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <thread>

namespace kq7sim {

// Shared with the writer thread, which may outlive the sink while it is blocked in write.
struct Sink::State {
    int fd;
    std::size_t limit;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued = 0;  // bytes in queue
    bool writing = false;    // the writer holds a piece outside the queue
    bool closing = false;    // no more pieces will come
    bool finished = false;   // the writer has stopped
    std::size_t dropped = 0; // pieces
    int error = 0;
};

namespace {

void write_out(const std::shared_ptr<Sink::State> &s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return !s->queue.empty() || s->closing; });
        if (s->queue.empty())
            break;
        std::string piece = std::move(s->queue.front());
        s->queue.pop_front();
        s->queued -= piece.size();
        s->writing = true;
        lock.unlock();
        bool ok = kq7util::write_all(s->fd, piece.data(), piece.size());
        int e = errno;
        lock.lock();
        s->writing = false;
        if (!ok && s->error == 0)
            s->error = e;
        if (!ok) {
            ++s->dropped; // the piece that failed; the rest still get their own try
        }
        s->changed.notify_all();
    }
    s->finished = true;
    s->changed.notify_all();
}

} // namespace

Sink::Sink(int fd, std::size_t limit) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->limit = limit;
    // Signals are the serving thread's to take (a signalfd): the writer is started with all of
    // them blocked, so that none is delivered to it and its default action taken.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread([s = state_] { write_out(s); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Sink::~Sink() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

void Sink::put(std::string piece) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closing || state_->queued + piece.size() > state_->limit) {
        ++state_->dropped;
        return;
    }
    state_->queued += piece.size();
    state_->queue.push_back(std::move(piece));
    state_->changed.notify_all();
}

bool Sink::finish(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    bool done = state_->changed.wait_for(lock, wait, [&] { return state_->finished; });
    if (!done) {
        state_->dropped += state_->queue.size() + (state_->writing ? 1 : 0);
        state_->queue.clear();
        state_->queued = 0;
    }
    return done;
}

std::size_t Sink::dropped() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}

int Sink::error() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
}

} // namespace kq7sim
