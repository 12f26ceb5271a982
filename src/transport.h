// How a board is reached, behind one interface: its serial line (serial_line.h), a kq7d that
// owns the line (daemon_link.h), and any other way a board can be driven. A board of the handle
// API holds one transport; the handle API's functions call it and nothing else.
#pragma once

#include "deadline.h"
#include "encoder.h"
#include "kq7_operations.h"

#include <cerrno>
#include <string>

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

    // kq7_watch, kq7_unwatch (reading nullptr: all) and kq7_next_event, for a transport that has
    // watches (something polls for it: kq7d); ENOTSUP for the others (a serial line). Their
    // operands are checked first.
    virtual bool has_watches() const { return false; }
    virtual int watch(const char * /*reading*/, int /*period_ms*/) { return unsupported(); }
    virtual int unwatch(const char * /*reading*/) { return unsupported(); }
    virtual int next_event(int /*timeout_ms*/, std::string & /*reading*/, long & /*value*/) {
        return unsupported();
    }

    // From any thread: see kq7_set_interruptible and kq7_cancel. A transport that waits
    // elsewhere than in Interrupts::wait_for must end those waits itself.
    virtual void set_interruptible(bool on) { interrupts.interruptible = on; }
    virtual void cancel() { interrupts.cancel(); }

  protected:
    Interrupts interrupts;

  private:
    static int unsupported() {
        errno = ENOTSUP;
        return -1;
    }
};

} // namespace kq7_detail
