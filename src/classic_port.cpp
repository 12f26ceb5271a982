// SPDX-License-Identifier: MIT
// The classic API's port: the one board of the process, opened and closed by name.

#include "classic.h"
#include "error_detail.h"
#include "open_refusal.h"

#include <cerrno>

namespace kq7_detail {

SerialLine *classic_line = nullptr;

namespace {

int close_line(SerialLine *line) {
    int result = line->close(Mode::classic);
    int saved = errno;
    delete line;
    errno = saved;
    return result;
}

// The line for a single byte's call: nullptr (EBADF) while no port is open.
SerialLine *open_line() {
    if (!classic_line)
        errno = EBADF;
    return classic_line;
}

} // namespace

} // namespace kq7_detail

using namespace kq7_detail;

extern "C" int kq7openport(const char *path) {
    // A second open replaces the first: that port is closed properly, its settings restored, and
    // if the new open fails no port is left open.
    if (classic_line) {
        close_line(classic_line);
        classic_line = nullptr;
    }
    clear_error_detail();
    classic_line = SerialLine::open(path, kq7_options{}, Mode::classic);
    if (!classic_line)
        explain_refusal(path); // errno kept
    return classic_line ? 0 : -1;
}

extern "C" int kq7closeport(void) {
    SerialLine *line = open_line();
    if (!line)
        return -1;
    // The number may be reused by the next open file; a stray write must fail, not land there.
    classic_line = nullptr;
    return close_line(line);
}

extern "C" int kq7write(int value) {
    Bytes byte;
    byte.add(value);
    return classic_command(byte);
}

extern "C" int kq7read(void) {
    SerialLine *line = open_line();
    return line ? line->read_byte() : -1;
}

extern "C" int kq7readword(void) {
    SerialLine *line = open_line();
    return line ? line->read_word() : -1;
}

extern "C" int kq7ready(void) {
    SerialLine *line = open_line();
    return line ? line->ready() : -1;
}
