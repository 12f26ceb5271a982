// SPDX-License-Identifier: MIT
// Serving on a Unix stream socket at a path: the place taken, a socket left by a server that
// was killed replaced, a live one's left alone.
#pragma once

#include <optional>
#include <string>
#include <sys/un.h>

namespace kq7util {

// address for a socket at path (as bind and connect take it); false when path is too long.
bool address_of(const std::string &path, sockaddr_un &address);
// Whether a server answers on the socket at address: 1 live, 0 stale (nobody listens), -1 cannot
// tell (errno).
int is_live(const sockaddr_un &address);

// Sets fd to a listening, non-blocking Unix stream socket at path, mode 0660 from the start. A
// socket file nobody listens on is replaced. Says what is wrong instead when another server
// answers there ("another `server` is serving this socket"), path is something else, or the
// socket cannot be made.
std::optional<std::string> listen_unix(const std::string &path, const std::string &server, int &fd);

} // namespace kq7util
