// SPDX-License-Identifier: MIT
// Writes the fuzzer's seeds into a folder: the demo's stream and a stream of every command, as
// the library sends them.

#include "streams.h"

#include <cstdio>
#include <string>

namespace {

bool write_file(const std::string &path, const kq7bench::Stream &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: write_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    if (!write_file(dir + "/demo.bin", kq7bench::demo_stream()) ||
        !write_file(dir + "/every_command.bin", kq7bench::every_command_stream())) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
