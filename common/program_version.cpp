// SPDX-License-Identifier: MIT
#include "program_version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kq7util {

int print_version(const char *program) {
    if (std::printf("%s (kq7) %s\n", program, KQ7_VERSION) > 0 && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
    return 1;
}

} // namespace kq7util
