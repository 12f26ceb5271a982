// SPDX-License-Identifier: MIT
// Text for a descriptor that may stop taking it (a pipe nobody reads, a FIFO held open, a
// terminal stopped with Ctrl-S). The board must keep answering whatever its reader does, so a
// thread of the sink's own does the writing and the waiting, and a piece that does not fit in
// the bounded queue is dropped and counted instead of waited for. A regular file, which waits
// for no reader, is written at once instead, in order with everything else the board does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kq7sim {

class Sink {
  public:
    static constexpr std::size_t default_limit = 256 * 1024; // bytes queued at most

    explicit Sink(int fd, std::size_t limit = default_limit);
    // Does not wait: a writer still blocked is left behind, and ends with the process.
    ~Sink();
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    // Queues the whole piece, or drops it whole when the queue is full.
    void put(std::string piece);
    // Waits up to `wait` for the queue to be written out; what is still queued then counts as
    // dropped. True when everything was written.
    bool finish(std::chrono::milliseconds wait);

    std::size_t dropped() const; // pieces
    int error() const;           // errno of the first write that failed; 0 while none has

    struct State; // shared with the writer thread

  private:
    std::shared_ptr<State> state_;
};

} // namespace kq7sim
