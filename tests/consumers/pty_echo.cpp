// SPDX-License-Identifier: MIT
// A program that uses the installed kq7 from C++ (kq7.hpp): it opens a pseudo-terminal, plays the
// board on its master side, and checks one command, a refused operand and a query left
// unanswered.
#include <kq7.hpp>

#include <climits>
#include <cstdio>
#include <pty.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

int main() {
    int master = -1, slave = -1;
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    close(slave);
    try {
        kq7::board board(name, {std::chrono::milliseconds(100)});
        board.setled(1);
        unsigned char byte = 0;
        if (read(master, &byte, 1) != 1 || byte != 0x0D) {
            std::fprintf(stderr, "setled(1) did not send 0D\n");
            return 1;
        }
        try {
            board.high(8);
            std::fprintf(stderr, "high(8) was not refused\n");
            return 1;
        } catch (const std::out_of_range &) {
        }
        try {
            board.check();
            std::fprintf(stderr, "check was answered by nobody\n");
            return 1;
        } catch (const std::system_error &e) {
            if (e.code() != std::errc::timed_out)
                throw;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    std::puts("kq7 C++ consumer: ok");
    return 0;
}
