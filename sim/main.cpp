// SPDX-License-Identifier: MIT
// kq7sim: a simulated kq7 controller on a pseudo-terminal.

#include "control_client.h"
#include "options.h"
#include "program_version.h"
#include "server.h"
#include "standard_descriptors.h"

#include <cstdio>

int main(int argc, char **argv) {
    kq7util::open_standard_descriptors(); // before the pty or a trace file can take 1 or 2
    kq7sim::Options options;
    if (auto error = kq7sim::parse_options(argc, argv, options)) {
        std::fprintf(stderr, "kq7sim: %s\nTry 'kq7sim --help'.\n", error->c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(kq7sim::usage, stdout);
        return 0;
    }
    if (options.version)
        return kq7util::print_version("kq7sim");
    if (!options.send_path.empty())
        return kq7sim::send_requests(options.send_path);
    kq7sim::Server server(std::move(options));
    return server.run();
}
