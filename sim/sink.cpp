// SPDX-License-Identifier: MIT
#include "sink.h"

#include "io.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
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
    std::size_t writing = 0; // pieces the writer holds outside the queue
    bool closing = false;    // no more pieces will come
    bool finished = false;   // the writer has stopped
    std::size_t dropped = 0; // pieces
    int error = 0;
    bool direct = false; // written by put itself, no thread
};

namespace {

void write_out(const std::shared_ptr<Sink::State> &s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return !s->queue.empty() || s->closing; });
        if (s->queue.empty())
            break;
        // Everything queued in one write: a line per system call could not keep up with a
        // burst of commands even on a disk that takes all.
        std::string batch;
        batch.reserve(s->queued);
        std::size_t pieces = s->queue.size();
        for (std::string &piece : s->queue)
            batch += piece;
        s->queue.clear();
        s->queued = 0;
        s->writing = pieces;
        lock.unlock();
        bool ok = kq7util::write_all(s->fd, batch.data(), batch.size());
        int e = errno;
        lock.lock();
        s->writing = 0;
        if (!ok && s->error == 0)
            s->error = e;
        if (!ok)
            s->dropped += pieces; // the failed batch; the pieces after still get their own try
        s->changed.notify_all();
    }
    s->finished = true;
    s->changed.notify_all();
}

} // namespace

Sink::Sink(int fd, std::size_t limit) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->limit = limit;
    // A regular file takes what it is given without waiting for anyone: written at once, so
    // that what a host sees answered is in the file by then.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        state_->direct = true;
        state_->finished = true;
        return;
    }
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
    if (state_->direct) {
        if (state_->error == 0 && !kq7util::write_all(state_->fd, piece.data(), piece.size()))
            state_->error = errno;
        if (state_->error != 0)
            ++state_->dropped;
        return;
    }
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
        state_->dropped += state_->queue.size() + state_->writing;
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
