// SPDX-License-Identifier: MIT
// How a board is reached, behind one interface: its serial line (serial_line.h), a kq7d that
// owns the line (daemon_link.h), and any other way a board can be driven. A board of the handle
// API holds one transport; the handle API's functions call it and nothing else.
#pragma once

#include "deadline.h"
#include "encoder.h"
#include "kq7_operations.h"

#include <cerrno>
#include <cstddef>

namespace kq7_detail {

enum class Reply { none, byte, word };

// One operation as each transport takes it: the table's entry with its operands, already checked
// (what a request line is made of), and the encoder's bytes (what goes on a line).
struct Call {
    const kq7_operation &op;
    const long *operands; // op.operand_count of them
    const Bytes &bytes;
    Reply reply;
};

class Transport {
  public:
    virtual ~Transport() = default;
    Transport() = default;
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // An output command: 0 once it has gone, -1 with errno (the rest of its bytes unsent).
    virtual int send(const Call &call) = 0;
    // A query: its reply (0..255 or 0..65535), or -1 with errno.
    virtual int query(const Call &call) = 0;
    // Lets go of the board and puts back what opening it changed: 0, or -1 with errno. Called
    // once, from the thread that owns the board; the transport is deleted after it.
    virtual int close() = 0;

    // The single bytes of kq7_write, kq7_read, kq7_readword and kq7_ready: ENOTSUP for a
    // transport that has no line of its own to put them on.
    virtual int write_byte(int) { return unsupported(); }
    virtual int read_byte() { return unsupported(); }
    virtual int read_word() { return unsupported(); }
    virtual int ready() { return unsupported(); }
    // kq7_held_back: 1 when output waits to go out while CTS is off, 0 when not, -1 with errno
    // (ENOTSUP for a transport with no modem lines of its own).
    virtual int held_back() { return unsupported(); }

    // Watches of a reading (kq7_watch, kq7_unwatch, kq7_next_event): a transport that polls the
    // board for the program (kq7d) checks the reading and period and runs them; on any other,
    // nothing polls, so ENOTSUP before any check of the arguments.
    virtual int watch(const char *, int) { return unsupported(); }
    virtual int unwatch(const char *) { return unsupported(); }
    virtual int next_event(char *, std::size_t, int *, int) { return unsupported(); }

    // From any thread: see kq7_set_interruptible and kq7_cancel. A transport that waits
    // elsewhere than in Interrupts::wait_for must end those waits itself. 0, or -1 with errno.
    virtual int set_interruptible(bool on) {
        interrupts.interruptible = on;
        return 0;
    }
    virtual void cancel() { interrupts.cancel(); }
    // See Interrupts::limit; for kq7d (board.h's limit_waits).
    void limit_waits(std::optional<Clock::time_point> until) { interrupts.limit(until); }

  protected:
    Interrupts interrupts;

  private:
    static int unsupported() {
        errno = ENOTSUP;
        return -1;
    }
};

} // namespace kq7_detail
