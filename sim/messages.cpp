// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdio>
#include <poll.h>

namespace kq7sim {

void complain(const std::string &message) { std::fprintf(stderr, "kq7sim: %s\n", message.c_str()); }

void report(const std::string &message) {
    struct pollfd p = {2, POLLOUT, 0};
    if (poll(&p, 1, 200) == 1 && (p.revents & POLLOUT))
        complain(message);
}

} // namespace kq7sim
