// The classic API's serial link: the one board of the process, opened and closed by name.

#include "classic.h"

#include <cerrno>

namespace kq7_detail {

kq7_board *classic_board = nullptr;

} // namespace kq7_detail

using kq7_detail::classic_board;

extern "C" int kq7openport(const char *path) {
    // A second open replaces the first: that port is closed properly, its settings restored, and
    // if the new open fails no port is left open.
    if (classic_board) {
        kq7_detail::close_board(classic_board);
        classic_board = nullptr;
    }
    classic_board = kq7_detail::open_board(path, kq7_options{}, true);
    return classic_board ? 0 : -1;
}

extern "C" int kq7closeport(void) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    kq7_board *board = classic_board;
    // The number may be reused by the next open file; a stray write must fail, not land there.
    classic_board = nullptr;
    return kq7_detail::close_board(board);
}

extern "C" int kq7write(int value) {
    kq7_detail::Bytes byte;
    byte.add(value);
    return kq7_detail::classic_command(byte);
}

extern "C" int kq7read(void) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    return kq7_detail::read_byte(classic_board);
}

extern "C" int kq7readword(void) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    return kq7_detail::read_word(classic_board);
}

extern "C" int kq7ready(void) {
    if (!classic_board) {
        errno = EBADF;
        return -1;
    }
    return kq7_detail::ready(classic_board);
}
