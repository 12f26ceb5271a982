// The serial link: the one port of the process, one system call per byte in each direction.

#include "kq7.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int fd = -1;
struct termios oldtio;

// Closes a port that turned out unusable, keeping the errno that said why.
int refuse() {
    int saved = errno;
    close(fd);
    fd = -1;
    errno = saved;
    return -1;
}

} // namespace

extern "C" int kq7openport(const char *path) {
    // Blocking, and never our controlling terminal: the board must not send us signals.
    fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    // A file that is not a terminal (a regular file, a disk) would be overwritten with command
    // bytes; tcgetattr's ENOTTY is the one reliable test.
    if (tcgetattr(fd, &oldtio) != 0)
        return refuse();

    struct termios newtio;
    std::memset(&newtio, 0, sizeof newtio);
    newtio.c_cflag = B57600 | CRTSCTS | CS8 | CLOCAL | CREAD;
    newtio.c_iflag = IGNPAR;
    newtio.c_oflag = 0;
    newtio.c_lflag = 0;
    newtio.c_cc[VMIN] = 1;  // a read returns as soon as one byte is there,
    newtio.c_cc[VTIME] = 0; // and waits for it as long as it takes

    tcflush(fd, TCIFLUSH); // a stale reply must not pair with our first query
    if (tcsetattr(fd, TCSANOW, &newtio) != 0)
        return refuse();
    return 0;
}

extern "C" int kq7closeport(void) {
    tcsetattr(fd, TCSANOW, &oldtio);
    int result = close(fd);
    // The number may be reused by the next open file; a stray write must fail, not land there.
    fd = -1;
    return result;
}

extern "C" int kq7write(int value) {
    unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    ssize_t n;
    do {
        n = write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

extern "C" int kq7read(void) {
    unsigned char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // No byte (end of file: the other side hung up) is a failure too, never a made-up reply.
    if (n != 1)
        return -1;
    return byte;
}

extern "C" int kq7ready(void) {
    usleep(100);
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) < 0)
        return -1;
    return (lines & TIOCM_CTS) ? 1 : 0;
}
