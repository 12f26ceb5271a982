// SPDX-License-Identifier: MIT
// Serving on a Unix stream socket at a path: the place taken, a socket left by a server that
// was killed replaced, a live one's left alone.
#pragma once

#include <string>

namespace kq7util {

// A listening, non-blocking Unix stream socket at path, mode 0660 from the start. A socket file
// nobody listens on is replaced; -1 with error set when another server answers there ("another
// `server` is serving this socket"), path is something else, or the socket cannot be made.
int listen_unix(const std::string &path, const std::string &server, std::string &error);

} // namespace kq7util
