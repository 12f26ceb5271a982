// Where kq7d serves, and taking that place: the default path, a stale socket left by a dead
// daemon replaced, a live daemon's left alone.
#pragma once

#include <string>
#include <sys/types.h>

namespace kq7d {

// /run/kq7/NAME.sock for root, else $XDG_RUNTIME_DIR/kq7-NAME.sock, NAME the port's file name;
// empty when not root and runtime_dir is null or empty.
std::string default_socket_path(const std::string &port, bool root, const char *runtime_dir);

// A listening, non-blocking Unix stream socket at path, mode 0660, owned by group (unless it is
// -1). A socket file nobody listens on is replaced; -1 with error set when another daemon serves
// path, path is something else, or the socket cannot be made. warning says what was not fatal
// (the group could not be set).
int listen_at(const std::string &path, gid_t group, std::string &error, std::string &warning);

} // namespace kq7d
