#include "options.h"

#include "number.h"

#include <getopt.h>

namespace kq7d {

const char usage[] =
    R"(Usage: kq7d [OPTIONS] PORT
Owns the kq7 board on the serial port PORT and serves it to local programs on a Unix socket, one
request per line in kq7ctl's command language ("a2d 3", "writeee 10 5 readee 10"); each line is
answered by one line: "ok", the queries' replies separated by spaces, or "error: MESSAGE".

Options:
  --socket PATH    serve on PATH (default /run/kq7/NAME.sock for root, else
                   $XDG_RUNTIME_DIR/kq7-NAME.sock, NAME the port's file name)
  --timeout MS     wait at most MS milliseconds for each reply (default 2000, 1..600000)
  --reopen         reopen the port when it comes back after a hang-up (the default)
  --no-reopen      exit with status 1 when the port hangs up instead
  --verbose        log each request
  -h, --help       show this help
)";

std::string parse_options(int argc, char **argv, Options &o) {
    enum { opt_socket = 256, opt_timeout, opt_reopen, opt_no_reopen, opt_verbose };
    const struct option table[] = {{"help", no_argument, nullptr, 'h'},
                                   {"socket", required_argument, nullptr, opt_socket},
                                   {"timeout", required_argument, nullptr, opt_timeout},
                                   {"reopen", no_argument, nullptr, opt_reopen},
                                   {"no-reopen", no_argument, nullptr, opt_no_reopen},
                                   {"verbose", no_argument, nullptr, opt_verbose},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0; // our own messages, in our own words
    optind = 0; // a fresh scan each call (the tests parse many lines in one process)
    for (int c; (c = getopt_long(argc, argv, ":h", table, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            o.help = true;
            break;
        case opt_socket:
            if (*optarg == '\0')
                return "--socket needs a path";
            o.socket_path = optarg;
            break;
        case opt_timeout: {
            auto v = kq7util::parse_number(optarg);
            if (!v || *v < 1 || *v > 600000)
                return "--timeout: '" + std::string(optarg) +
                       "' is not a number of milliseconds in 1..600000";
            o.timeout_ms = static_cast<int>(*v);
            break;
        }
        case opt_reopen:
            o.reopen = true;
            break;
        case opt_no_reopen:
            o.reopen = false;
            break;
        case opt_verbose:
            o.verbose = true;
            break;
        case ':':
            return std::string(argv[optind - 1]) + " needs a value";
        default:
            return "unknown option '" + std::string(argv[optind - 1]) + "'";
        }
    }
    if (o.help)
        return "";
    if (optind >= argc)
        return "missing PORT";
    o.port = argv[optind++];
    if (optind < argc)
        return "unexpected argument '" + std::string(argv[optind]) + "'";
    return "";
}

} // namespace kq7d
