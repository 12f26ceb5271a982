// SPDX-License-Identifier: MIT
// Where kq7d serves, and taking that place: the default path; a folder that another user could
// write refused (unless it is sticky, as /tmp is); a stale socket of this user's replaced, a
// live daemon's or another user's left alone. Every step after the folder is opened is made in
// it by name, never through the path again, and nothing follows a link at the socket's name.
#pragma once

#include "daemon_protocol.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace kq7d {

// /run/kq7/NAME.sock for root, else $XDG_RUNTIME_DIR/kq7-NAME.sock: the library's own rule, which
// finding boards and kq7d's busy hints look at, so that kq7d serves where they look.
using kq7wire::default_socket_path;

// The socket's file, made by listen_at: removed by remove() only while it is still the one made.
class SocketFile {
  public:
    SocketFile() = default;
    ~SocketFile();
    SocketFile(const SocketFile &) = delete;
    SocketFile &operator=(const SocketFile &) = delete;
    SocketFile(SocketFile &&other) noexcept;
    SocketFile &operator=(SocketFile &&other) noexcept;

    void remove();

  private:
    friend std::optional<std::string> listen_at(const std::string &, gid_t, int &, std::string &,
                                                SocketFile &);
    int folder_fd_ = -1;
    std::string name_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Sets listener to a listening, non-blocking Unix stream socket at path, mode 0660, owned by
// group (unless it is -1), its file in file. Says what is wrong instead when the folder is one
// another user could write, another daemon serves path, path is something else or another
// user's, or the socket cannot be made. The socket is given to group when this user may do so
// (root, or a member of it); warning says what was not fatal: the group could not be set, or this
// user is not in it while the socket's folder is open to its members, who then cannot use the
// socket. Changes the working folder and the umask for a moment: call it before any other thread
// starts.
std::optional<std::string> listen_at(const std::string &path, gid_t group, int &listener,
                                     std::string &warning, SocketFile &file);

} // namespace kq7d
